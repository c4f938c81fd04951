#pragma once
// The loop every polling watcher runs in. The watcher says how to start (its baseline)
// and what one cycle does; the loop owns the rest, alike for all of them: the waits of
// the schedule, the stop token, the status figures of each cycle, the lines after a cycle
// and at the end, and the guard that keeps a failure from ending more than the watcher.

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>

#include "events/machine.h"
#include "events/poll_schedule.h"
#include "events/watcher.h"

namespace zendrels::events {

// What one cycle came to.
struct CycleEnd {
  enum Kind {
    kDone,     // the source was read: "Received event in default" follows
    kFailed,   // it could not be; the watcher has logged why
    kStopped,  // the token fired inside the cycle: the loop ends
  };
  Kind kind = kDone;
  // The status route's last error for a failed cycle; empty: nothing to note.
  std::string error;

  static CycleEnd Done() { return {}; }
  static CycleEnd Failed(std::string error = {}) { return {kFailed, std::move(error)}; }
  static CycleEnd Stopped() { return {kStopped, {}}; }
};

// How a wait between cycles ended.
enum class Waited {
  kElapsed,  // the cycle runs
  kStopped,  // the token fired: the loop ends
  kNoCycle,  // the wait ended with nothing for a cycle to do (its source was lost): wait again
};

// Waits up to the interval unless the token fires first. A watcher whose source can say
// when something changed waits on that source instead of sleeping.
using WaitFn = std::function<Waited(std::chrono::steady_clock::duration, std::stop_token)>;

struct PollLoop {
  // The place of the call is the watcher's: the loop's lines carry it, so that the log
  // still tells by file which watcher wrote them.
  PollLoop(std::string_view failureCategory, std::string_view failureName,
           std::string_view closingName, PollSchedule schedule,
           std::source_location where = std::source_location::current())
      : failureCategory(failureCategory),
        failureName(failureName),
        closingName(closingName),
        schedule(schedule),
        where(where) {}

  // Name the watcher in its closing lines: "Exception <failureName>: ..." logged under
  // `failureCategory` when a failure reaches the guard, then "Closing listener for
  // <closingName> : <event>".
  std::string_view failureCategory;
  std::string_view failureName;
  std::string_view closingName;
  // The waits before each cycle, in seconds.
  PollSchedule schedule;
  // Empty: a cancellable sleep on `clock`.
  WaitFn wait;
  // The clock the sleep between cycles keeps time by; empty: that of the machine in the
  // watcher's arguments. A watcher that looks at another machine than its arguments' names
  // that machine's clock here.
  std::shared_ptr<Clock> clock;
  std::source_location where;
};

// One cycle of a watcher.
using CycleFn = std::function<CycleEnd()>;

// Runs a watcher until the token fires: `start` once, which takes the watcher's baseline
// and gives its cycle (nothing: the watcher cannot start, and has said why), then each
// wait of the schedule followed by one cycle. What the cycle holds is dropped when the
// loop ends, before the closing line. `tag` is read at every line, so a watcher that
// moves on to a new transaction id after an event logs under it. A failure thrown
// anywhere in the watcher is logged once and ends it; the closing line follows on every
// way out.
void RunPollingWatcher(WatchArgs& args, const std::string& tag, const PollLoop& loop,
                       const std::function<CycleFn()>& start);

}  // namespace zendrels::events
