#include "events/poll_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/watch_status.h"
#include "events/watcher_harness.h"

namespace zendrels::events {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// A clock for the loop: every wait takes no time and is recorded; once `waits` have been
// given, the next one is where the watcher is stopped.
struct FakeWait {
  std::stop_source& stop;
  std::size_t waits;
  std::deque<Waited> script;  // how the first waits end; kElapsed after it runs out
  std::vector<Duration> asked;

  Waited operator()(Duration d, std::stop_token token) {
    asked.push_back(d);
    if (asked.size() > waits) {
      stop.request_stop();
      return token.stop_requested() ? Waited::kStopped : Waited::kElapsed;
    }
    if (script.empty()) return Waited::kElapsed;
    const Waited w = script.front();
    script.pop_front();
    return w;
  }
};

// The fake wait as a clock on which a second lasts `second` of the wait's time, as a test's
// quick clock would.
class WaitClock final : public Clock {
 public:
  WaitClock(FakeWait& wait, Duration second) : wait_(wait), second_(second) {}
  Time Now() const override { return Time::Now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool Sleep(Duration d, std::stop_token token) override {
    const Duration scaled = second_ == 1s ? d : d * second_.count() / Duration(1s).count();
    return wait_(scaled, std::move(token)) == Waited::kElapsed;
  }

 private:
  FakeWait& wait_;
  Duration second_;
};

// This machine with its clock replaced.
std::shared_ptr<const Machine> MachineWithClock(std::shared_ptr<Clock> clock) {
  auto m = std::make_shared<Machine>(*RealMachine());
  m->clock = std::move(clock);
  return m;
}

struct LoopRun {
  std::stop_source stop;
  EventChannel out{0};
  WaitGroup wg;
  config::Event event;
  std::string tag = "txn-loop";
  WatchArgs args{stop.get_token(), out, wg, {}, nullptr, "txn-loop"};

  LoopRun() {
    event.Name = "looped";
    event.Type = "disk";
    args.event = event;
  }
};

PollLoop TestLoop(PollSchedule schedule) {
  return PollLoop("Loop Error", "Looped", "looped Listener", schedule);
}

// Where a line sits in the log; npos when it is not there.
std::size_t At(const std::string& log, std::string_view line) {
  return log.find(line);
}

// The whole first line that holds `needle`; empty when none does.
std::string LineOf(const std::string& log, std::string_view needle) {
  const std::size_t at = log.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

TEST(PollLoopTest, WaitsFollowTheScheduleAndItsFallbacks) {
  const std::int64_t kHuge = std::int64_t{1} << 40;
  struct Case {
    const char* name;
    PollSchedule schedule;
    Duration second;
    std::vector<Duration> waits;
  };
  const Case cases[] = {
      {"widening", PollSchedule::From(5, 2), 1s, {5s, 6s, 7s, 8s, 9s, 10s, 5s}},
      {"zero falls back", PollSchedule::From(0, 0), 1s, {10s, 11s, 12s}},
      {"negative falls back", PollSchedule::From(-3, -1), 1s, {10s, 11s}},
      {"fixed", PollSchedule::Fixed(7), 1s, {7s, 7s, 7s}},
      {"shortened second", PollSchedule::Fixed(3), 10ms, {30ms, 30ms}},
      // An interval past what a duration holds waits a long time, not a negative one.
      {"huge",
       PollSchedule::Fixed(kHuge),
       1s,
       {std::chrono::seconds(1 << 30), std::chrono::seconds(1 << 30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    LoopRun run;
    FakeWait wait{run.stop, c.waits.size(), {}, {}};
    // Without a wait of the watcher's own the loop sleeps on its machine's clock.
    run.args.machine = MachineWithClock(std::make_shared<WaitClock>(wait, c.second));
    const PollLoop loop = TestLoop(c.schedule);
    int cycles = 0;
    RunPollingWatcher(run.args, run.tag, loop, [&]() -> CycleFn {
      return [&] {
        ++cycles;
        return CycleEnd::Done();
      };
    });
    // The stopping wait is asked for the next interval too.
    ASSERT_EQ(wait.asked.size(), c.waits.size() + 1);
    wait.asked.pop_back();
    EXPECT_EQ(wait.asked, c.waits);
    EXPECT_EQ(cycles, static_cast<int>(c.waits.size()));
    EXPECT_EQ(log.Count("Received event in default {looped"), c.waits.size());
  }
}

// A watcher that names the clock of the machine it looks at sleeps on that one, not on the
// clock of the machine in its arguments.
TEST(PollLoopTest, TheLoopsClockComesBeforeTheArgumentsMachine) {
  testing::LogCapture log;
  LoopRun run;
  FakeWait other{run.stop, 0, {}, {}};
  FakeWait own{run.stop, 2, {}, {}};
  run.args.machine = MachineWithClock(std::make_shared<WaitClock>(other, 1s));
  PollLoop loop = TestLoop(PollSchedule::Fixed(4));
  loop.clock = std::make_shared<WaitClock>(own, 1s);
  RunPollingWatcher(run.args, run.tag, loop,
                    [&]() -> CycleFn { return [] { return CycleEnd::Done(); }; });
  EXPECT_EQ(own.asked, (std::vector<Duration>{4s, 4s, 4s}));
  EXPECT_TRUE(other.asked.empty());
  EXPECT_EQ(log.Count("Received event in default {looped"), 2u);
}

// How each cycle ends decides its lines and its figures; a wait that leaves nothing to do
// runs no cycle. The closing lines come in order, under the tag the watcher last moved to.
TEST(PollLoopTest, CycleOutcomesGiveTheirLinesAndFigures) {
  testing::LogCapture log;
  LoopRun run;
  status::NewGeneration();
  config::Config cfg;
  status::Add(run.args.txnID, run.event, cfg);
  FakeWait wait{run.stop, 100, {Waited::kElapsed, Waited::kElapsed, Waited::kNoCycle}, {}};
  PollLoop loop = TestLoop(PollSchedule::Fixed(1));
  loop.wait = std::ref(wait);
  std::deque<CycleEnd> ends = {CycleEnd::Done(), CycleEnd::Failed("no table"), CycleEnd::Done(),
                               CycleEnd::Stopped()};
  RunPollingWatcher(run.args, run.tag, loop, [&]() -> CycleFn {
    return [&] {
      CycleEnd end = ends.front();
      ends.pop_front();
      if (end.kind == CycleEnd::kDone) run.tag = "txn-after-" + std::to_string(ends.size());
      // A watcher's cycle ends stopped when the token fired inside it.
      if (end.kind == CycleEnd::kStopped) run.stop.request_stop();
      return end;
    };
  });
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(wait.asked.size(), 5u);  // the wait without a cycle is followed by another
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("Received event in default {looped"), 2u) << text;
  EXPECT_EQ(log.Count("Main context closed. Evnt {looped"), 1u);
  EXPECT_EQ(log.Count("Closing listener for looped Listener : {looped"), 1u);
  EXPECT_LT(At(text, "Main context closed"), At(text, "Closing listener for looped"));
  EXPECT_NE(LineOf(text, "Closing listener").find("txn-after-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("Exception"), std::string::npos);
  const auto figures = status::Snapshot();
  ASSERT_EQ(figures.size(), 1u);
  // The stopped cycle is not counted; the failed one is, with its error.
  EXPECT_EQ(figures[0].Cycles, 3);
  EXPECT_EQ(figures[0].LastError, "no table");
  status::NewGeneration();
}

// The loop's lines carry the place of the watcher that described it, not the loop's own.
TEST(PollLoopTest, LinesNameTheWatchersFile) {
  testing::LogCapture log;
  LoopRun run;
  FakeWait wait{run.stop, 1, {}, {}};
  PollLoop loop = TestLoop(PollSchedule::Fixed(1));
  loop.wait = std::ref(wait);
  RunPollingWatcher(run.args, run.tag, loop,
                    [&]() -> CycleFn { return [] { return CycleEnd::Done(); }; });
  const std::string text = log.Text();
  for (const char* line :
       {"Received event in default", "Main context closed", "Closing listener"}) {
    EXPECT_NE(LineOf(text, line).find("poll_loop_test.cpp:"), std::string::npos) << text;
  }
}

// A stop during the real wait ends the watcher at once: a wait of an hour is not sat out.
TEST(PollLoopTest, StopDuringTheWaitEndsTheWatcher) {
  testing::LogCapture log;
  Channel<bool> started(1);
  bool cycled = false;
  testing::WatcherRun watcher(
      [&](WatchArgs& args) {
        const PollLoop loop = TestLoop(PollSchedule::Fixed(3600));
        RunPollingWatcher(args, args.txnID, loop, [&]() -> CycleFn {
          started.TryPut(true);
          return [&] {
            cycled = true;
            return CycleEnd::Done();
          };
        });
      },
      config::Event{}, "txn-stop");
  ASSERT_EQ(started.TakeFor(10s).status, ChanStatus::kOk);
  EXPECT_TRUE(watcher.StopAndWaitEnd(2s));
  EXPECT_FALSE(cycled);
  EXPECT_EQ(log.Count("Main context closed"), 1u);
  EXPECT_EQ(log.Count("Closing listener for looped Listener"), 1u);
}

// Whatever throws, in the start, the wait or the cycle, is logged once under the watcher's
// names and ends it; what the cycle held is dropped before the closing line.
TEST(PollLoopTest, AFailureIsCaughtOnceAndClosesTheWatcher) {
  struct Dropped {
    ~Dropped() { logger::Get()->Info("", "cycle state dropped"); }
  };
  enum Where { kStart, kWait, kCycle };
  struct Case {
    const char* name;
    Where where;
    std::function<void()> fail;
    const char* line;
  };
  const Case cases[] = {
      {"start", kStart, [] { throw std::runtime_error("boom"); }, "Exception Looped: boom"},
      {"wait", kWait, [] { throw std::runtime_error("boom"); }, "Exception Looped: boom"},
      {"cycle", kCycle, [] { throw std::runtime_error("boom"); }, "Exception Looped: boom"},
      {"not an exception", kCycle, [] { throw 7; }, "Exception Looped: unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    LoopRun run;
    PollLoop loop = TestLoop(PollSchedule::Fixed(1));
    loop.wait = [&](Duration, std::stop_token) {
      if (c.where == kWait) c.fail();
      return Waited::kElapsed;
    };
    RunPollingWatcher(run.args, run.tag, loop, [&]() -> CycleFn {
      if (c.where == kStart) c.fail();
      return [&, held = std::make_shared<Dropped>()] {
        c.fail();
        return CycleEnd::Done();
      };
    });
    const std::string text = log.Text();
    EXPECT_EQ(log.Count("Exception Looped:"), 1u) << text;
    EXPECT_EQ(log.Count(c.line), 1u) << text;
    EXPECT_NE(text.find("Loop Error"), std::string::npos) << text;
    EXPECT_EQ(log.Count("Main context closed"), 0u);
    EXPECT_EQ(log.Count("Closing listener for looped Listener"), 1u);
    EXPECT_LT(At(text, "Exception Looped"), At(text, "Closing listener"));
    if (c.where != kStart) {
      EXPECT_LT(At(text, "cycle state dropped"), At(text, "Exception Looped")) << text;
    }
  }
}

}  // namespace
}  // namespace zendrels::events
