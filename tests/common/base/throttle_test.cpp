#include "common/base/throttle.h"

#include <gtest/gtest.h>

namespace zendrels {
namespace {

using namespace std::chrono_literals;

TEST(ThrottleTest, OneReportPerIntervalCarryingWhatWasHeldBack) {
  Throttle t(1s);
  const Throttle::Clock::time_point t0{};
  EXPECT_EQ(t.Count(t0), 1u);  // the first goes out at once
  EXPECT_EQ(t.Count(t0 + 100ms), 0u);
  EXPECT_EQ(t.Count(t0 + 999ms), 0u);
  EXPECT_EQ(t.Pending(), 2u);
  EXPECT_EQ(t.Count(t0 + 1s), 3u);  // this one and the two held back
  EXPECT_EQ(t.Pending(), 0u);
  // The interval runs from the last report, not from the first occurrence.
  EXPECT_EQ(t.Count(t0 + 1500ms), 0u);
  EXPECT_EQ(t.Count(t0 + 2s), 2u);
}

TEST(ThrottleTest, ForcedAndBatchedReports) {
  Throttle t(10s);
  const Throttle::Clock::time_point t0{};
  EXPECT_EQ(t.Take(t0), 0u);  // nothing to report is no report, and starts no interval
  t.Add(5);
  EXPECT_EQ(t.Take(t0 + 1s), 5u);
  t.Add(2);
  EXPECT_EQ(t.Take(t0 + 2s), 0u);
  EXPECT_EQ(t.Take(t0 + 3s, /*force=*/true), 2u);  // a closing report waits for nobody
  EXPECT_EQ(t.Count(t0 + 4s), 0u);                 // and the interval counts from it
  EXPECT_EQ(t.Count(t0 + 13s), 2u);
}

}  // namespace
}  // namespace zendrels
