/*
 * Checks that SleepFor returns true after the full time and false once its token has fired.
 */
#include "common/base/sleep.h"

#include <gtest/gtest.h>

#include <thread>

namespace zendrels {
namespace {

using namespace std::chrono_literals;

TEST(SleepTest, EndsEarlyOnlyWhenStopped) {
  EXPECT_TRUE(SleepFor(1ms, std::stop_token{}));

  std::stop_source fired;
  fired.request_stop();
  EXPECT_FALSE(SleepFor(1h, fired.get_token()));

  std::stop_source stop;
  bool slept_fully = true;
  std::jthread sleeper([&] { slept_fully = SleepFor(1h, stop.get_token()); });
  stop.request_stop();
  // Joined before the check, as the sleeper thread writes slept_fully.
  sleeper.join();
  EXPECT_FALSE(slept_fully);
}

}  // namespace
}  // namespace zendrels
