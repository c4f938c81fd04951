#pragma once
// The process watcher: reports watched processes that start or end, and sends the whole
// process table at start-up and periodically when so configured.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/base/errors.h"
#include "common/logger/logger.h"
#include "events/poll_loop.h"
#include "events/process/util.h"
#include "events/watcher.h"
#include "model/config/config.h"

namespace zendrels::events::process {

class ReportLedger;
class RealtimeReports;

inline constexpr std::string_view kCreatedBy = "/agent/plugin/zendrels";
inline constexpr std::string_view kProcessType = "perfProcess";

struct ProcDalImpl {
  config::ConfigPtr Cfg;  // only "processEventsRealtime" is read from it
  logger::LogPtr Log;
  config::Event Event;  // a copy: a configuration change reaches the watcher through a restart

  // The machine whose /proc is read and whose clock spaces the polls and tells when a
  // periodic full table is due: the generation's (ListenProcessEvents takes the one in
  // its arguments), or a test's own.
  std::shared_ptr<const Machine> Host = RealMachine();

  // The watcher's body; returns when the token fires or a failure is caught. The task
  // wrapper holds the wait-counter share.
  void ListenProcessEvents(WatchArgs& args) const;

  // Every running process, status "running", in the reader's order.
  Result<ProcessList> fullProcessSnapshot() const;

  // Reads the whole table and queues it as one event. False only when the token fired
  // before the event was taken.
  bool sendSnapshot(EventChannel& out, const std::string& tag, std::stop_token token) const;

 private:
  struct PollState;
  CycleEnd pollCycle(WatchArgs& args, PollState& p, const NameSet& names) const;
  // The table in the reader's order; with `only`, just the records of those names (each
  // with its index in the whole table).
  Result<ProcessList> readTable(const NameSet* only) const;
  // Hands each record of the table (with `only`, of those names) to `take`, which may
  // move from it; `sizeHint`, when given, gets the reader's guess of the table's size.
  Err visitTable(const NameSet* only, std::size_t* sizeHint,
                 const std::function<void(performance::PerformanceProcess&)>& take) const;
  // The connector reader, or nothing (with one Warn line) when the kernel will not have it.
  std::unique_ptr<RealtimeReports> startRealtime(WatchArgs& args, const NameSet& names,
                                                 ReportLedger& ledger) const;
};

ProcDalImpl NewProcDalImpl(config::ConfigPtr cfg, const config::Event& event);

// The entry of the watcher table: NewProcDalImpl(args.cfg, args.event).ListenProcessEvents.
void ListenProcessEvents(WatchArgs& args);

// Whether a periodic full table is due at `nowUnix` (whole seconds); when it is, `nextUnix`
// moves on by one period from its old value, so a watcher that polls slower than the
// period sends one in every cycle. A period of 0 or less is never due.
bool FullSnapshotDue(std::int64_t periodSec, std::int64_t nowUnix, std::int64_t& nextUnix);

}  // namespace zendrels::events::process
