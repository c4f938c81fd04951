#include "events/watcher.h"

#include <gtest/gtest.h>

#include <memory>

#include "events/watcher_harness.h"

namespace zendrels::events {
namespace {

// A watcher task the system cannot start: logged, an error for the caller, and its share
// of the wait counter given back, so that the next reload's wait still ends.
TEST(LinuxEventWatcherTest, TaskThatCannotStartGivesItsShareBack) {
  testing::LogCapture log;
  auto cfg = std::make_shared<config::Config>();
  config::Event event;
  event.Type = "disk";
  WaitGroup wg;
  std::stop_source stop;
  {
    LinuxEventWatcher watcher(cfg);
    FailNextThreadStarts(1);
    const Err err = watcher.Watch(stop.get_token(), event, wg, nullptr, "txn-1");
    ASSERT_TRUE(err);
    EXPECT_NE(err->Error().find("not started"), std::string::npos) << err->Error();
    EXPECT_EQ(wg.Count(), 0);
    EXPECT_TRUE(log.Contains("watcher for event type disk not started")) << log.Text();
  }
  // The next start works as before, and ends on the token.
  LinuxEventWatcher watcher(cfg);
  ASSERT_EQ(watcher.Watch(stop.get_token(), event, wg, nullptr, "txn-2"), nullptr);
  stop.request_stop();
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zendrels::events
