#include "events/poll_loop.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "common/base/exception.h"
#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "events/watch_status.h"

namespace zendrels::events {
namespace {

// The sleep between cycles when the watcher has no wait of its own: on the loop's clock,
// else on the machine's, so that a test's clock sets the pace of the polls.
WaitFn sleepWait(const PollLoop& loop, const WatchArgs& args) {
  std::shared_ptr<Clock> clock = loop.clock;
  if (!clock && args.machine) clock = args.machine->clock;
  if (!clock) clock = SystemClock();
  return [clock = std::move(clock)](std::chrono::steady_clock::duration d, std::stop_token token) {
    return clock->Sleep(d, std::move(token)) ? Waited::kElapsed : Waited::kStopped;
  };
}

// A wait of the schedule as a duration that cannot overflow: a configured interval is not
// bounded, and an overflowed one would come out negative and the loop would spin. Any
// wait longer than a few decades is as good as forever.
std::chrono::steady_clock::duration waitOf(std::int64_t seconds) {
  constexpr std::int64_t kLongest = std::int64_t{1} << 30;
  if (seconds <= 0) return std::chrono::steady_clock::duration::zero();
  return std::chrono::seconds(std::min(seconds, kLongest));
}

void runLoop(WatchArgs& args, const std::string& tag, const PollLoop& loop, const CycleFn& cycle,
             logger::Log& log) {
  const std::stop_token token = args.token;
  const WaitFn wait = loop.wait ? loop.wait : sleepWait(loop, args);
  std::int64_t interval = loop.schedule.First();
  for (;;) {
    const Waited waited = wait(waitOf(interval), token);
    if (waited == Waited::kStopped) break;
    // A wait that left nothing to do has no line of its own.
    CycleEnd end = CycleEnd::Failed();
    if (waited == Waited::kElapsed) {
      // The figures count only cycles that ran to their end: a stop inside one is not.
      const status::Cycle figures(args.txnID, token);
      end = cycle();
      interval = loop.schedule.Next(interval);
      if (!end.error.empty()) figures.Failed(end.error);
    }
    if (end.kind == CycleEnd::kStopped || token.stop_requested()) break;
    if (end.kind == CycleEnd::kDone)
      log.Debug(tag, logger::FmtLoc("Received event in default %v", loop.where), args.event);
  }
  log.Debug(tag, logger::FmtLoc("Main context closed. Evnt %v", loop.where), args.event);
}

}  // namespace

void RunPollingWatcher(WatchArgs& args, const std::string& tag, const PollLoop& loop,
                       const std::function<CycleFn()>& start) {
  const logger::LogPtr log = logger::Get();
  // Nothing that goes wrong in a watcher may end the process; the watcher ends instead.
  try {
    CycleFn cycle = start();
    if (cycle) runLoop(args, tag, loop, cycle, *log);
  } catch (const std::exception& e) {
    log->Error(tag, loop.failureCategory,
               logger::FmtLoc("Exception %s: %v StackTrace : %s\n", loop.where), loop.failureName,
               e.what(), exception::CurrentStack());
  } catch (...) {
    log->Error(tag, loop.failureCategory,
               logger::FmtLoc("Exception %s: %v StackTrace : %s\n", loop.where), loop.failureName,
               "unknown failure", exception::CurrentStack());
  }
  log->Info(tag, logger::FmtLoc("Closing listener for %s : %v", loop.where), loop.closingName,
            args.event);
}

}  // namespace zendrels::events
