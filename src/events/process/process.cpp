#include "events/process/process.h"

#include <atomic>
#include <exception>
#include <string>

#include "common/base/exception.h"
#include "common/base/memory.h"
#include "common/base/time.h"
#include "common/sync/sync.h"
#include "events/process/proc_table.h"
#include "events/process/realtime.h"
#include "events/watch_status.h"

namespace zendrels::events::process {

using performance::PerformanceProcess;

namespace {

// Used when the event gives no positive polling interval; the configuration loader only
// fills one in for the "perfProcess" event.
constexpr std::int64_t kDefaultPollingSec = 10;

}  // namespace

ProcDalImpl NewProcDalImpl(config::ConfigPtr cfg, const config::Event& event) {
  ProcDalImpl p;
  p.Cfg = std::move(cfg);
  p.Log = logger::Get();
  p.Event = event;
  return p;
}

void ListenProcessEvents(WatchArgs& args) {
  NewProcDalImpl(args.cfg, args.event).ListenProcessEvents(args);
}

bool fullSnapshotDue(std::int64_t periodSec, std::int64_t nowUnix, std::int64_t& nextUnix) {
  if (periodSec <= 0 || nowUnix < nextUnix) return false;
  nextUnix += periodSec;
  return true;
}

Result<ProcessList> ProcDalImpl::fullProcessSnapshot() const {
  // The records are built straight from the reader's buffers: no table of entries in
  // between, and no copy of a record into the list.
  const ProcTableReader reader(ProcRoot);
  ProcessList out;
  out.reserve(reader.SizeHint());
  std::int64_t index = 0;
  Err err = reader.ForEach([&](const ProcView& e) {
    PerformanceProcess& p = out.emplace_back();
    p.CreateTimeUTC = Time::Now();
    p.CreatedBy = kCreatedBy;
    p.Index = index++;
    p.Name = e.Name;
    p.ProcessID = e.Pid;
    p.Type = kProcessType;
    p.Status = performance::kStatusRunning;
    p.ModulePath = e.ExePath;
  });
  if (err) return err;
  return out;
}

bool ProcDalImpl::sendSnapshot(EventChannel& out, const std::string& tag,
                               std::stop_token token) const {
  auto table = fullProcessSnapshot();
  if (!table.ok()) {
    Log->Error(tag, "Process error", "Failed to get process with err: %v", table.err);
    return true;
  }
  return PublishEventData(table.value, out, Event.Name, tag, std::move(token));
}

void ProcDalImpl::ListenProcessEvents(WatchArgs& args) const {
  const std::string& tag = args.txnID;
  Log->Debug(tag, "ListenProcessEvents called for  %v", Event);
  try {
    listen(args);
  } catch (const std::exception& e) {
    Log->Error(tag, "Process error", "Exception ListenProcessEvents: %v StackTrace : %s\n",
               e.what(), exception::CurrentStack());
  } catch (...) {
    Log->Error(tag, "Process error", "Exception ListenProcessEvents: %v StackTrace : %s\n",
               "unknown failure", exception::CurrentStack());
  }
  Log->Info(tag, "Closing listener for ListenProcessEvents : %v", Event);
}

namespace {

// What the operator can do about a process connector that cannot be had, by the step that
// failed.
std::string connectorAdvice(const Err& err) {
  const std::string text = ErrorText(err);
  if (text.starts_with("socket:")) {
    return "this kernel has no process connector: it needs CONFIG_CONNECTOR and "
           "CONFIG_PROC_EVENTS";
  }
  if (text.starts_with("bind:")) {
    return "listening to the process connector needs root or CAP_NET_ADMIN";
  }
  if (text.starts_with("subscribe:")) {
    return "the kernel answers the process connector only in the host's own PID and network "
           "namespaces; run the plugin outside a container to have it";
  }
  return "this host cannot give the plugin what the process connector needs";
}

}  // namespace

std::unique_ptr<RealtimeReports> ProcDalImpl::startRealtime(WatchArgs& args, const NameSet& names,
                                                            ReportLedger& ledger) const {
  RealtimeReports::Setup setup;
  setup.ledger = &ledger;
  setup.out = &args.out;
  setup.names = names;
  setup.procRoot = ProcRoot;
  setup.eventName = Event.Name;
  setup.tag = args.txnID;
  auto started = RealtimeReports::Start(std::move(setup), args.token);
  if (!started.ok()) {
    // A host's lack does not go away with a reload: the operator hears of it once.
    static std::atomic_flag warned = ATOMIC_FLAG_INIT;
    const std::string advice = connectorAdvice(started.err);
    if (!warned.test_and_set()) {
      Log->Warn(args.txnID,
                "Process events as they happen are not available: %v; polling alone (%s)",
                started.err, advice);
    } else {
      Log->Debug(args.txnID, "Process events as they happen are not available: %v; polling alone",
                 started.err);
    }
    return nullptr;
  }
  Log->Info(args.txnID, "Process events as they happen: listening to the process connector");
  return std::move(started.value);
}

void ProcDalImpl::listen(WatchArgs& args) const {
  const std::string& tag = args.txnID;
  const std::stop_token token = args.token;

  if (Event.SendSnapShotOnStartUp) sendSnapshot(args.out, tag, token);

  const std::int64_t period = Event.API.SendFullSnapshotInSeconds;
  std::int64_t nextFull = Time::Now().unix_sec + period;
  const NameSet names(Event.API.AlertServices.begin(), Event.API.AlertServices.end());
  // What was last reported; the connector reader, when there is one, shares it.
  ReportLedger ledger;
  std::unique_ptr<RealtimeReports> realtime;
  if (Cfg && Cfg->ProcessEventsRealtime && !names.empty())
    realtime = startRealtime(args, names, ledger);
  const std::int64_t polling =
      Event.API.PollingIntervalInSec > 0 ? Event.API.PollingIntervalInSec : kDefaultPollingSec;

  // A stop is noticed in the sleep and in every put, so the loop leaves at once.
  while (SleepFor(polling * Second, token)) {
    const status::Cycle cycle(args.txnID, token);
    const std::int64_t now = Time::Now().unix_sec;
    const std::int64_t due = nextFull;
    if (fullSnapshotDue(period, now, nextFull)) {
      Log->Debug(tag,
                 "lastSnapshotTime.Unix() %v currentTime.Unix() %v SendFullSnapshotInSeconds: %v",
                 due, now, period);
      sendSnapshot(args.out, tag, token);
    }

    bool readOk = true;
    if (!names.empty()) {
      const ReportLedger::Mark mark = ledger.Begin();
      auto table = fullProcessSnapshot();
      if (!table.ok()) {
        Log->Error(tag, "Process error", "Failed to get process with err: %v", table.err);
        cycle.Failed(table.err->Error());
        readOk = false;
      } else {
        Log->Debug(tag, "currentSnapshotState :: ", Outside(table.value));
        auto lock = ledger.Lock();
        ProcessList diff =
            ledger.ReconcileLocked(FilterProcessesToMonitor(table.value, names), mark);
        if (!diff.empty()) {
          Log->Debug(tag, "diffInSnapshot ::", Outside(diff));
          if (realtime) {
            // Behind what the connector decided before it, and without waiting for the
            // agent while the reader may need the lock.
            ledger.QueueLocked(std::move(diff));
          } else {
            PublishEventData(diff, args.out, Event.Name, tag, token);
          }
        }
      }
    }

    // A full table and its encoded report are large beside the rest of the heap.
    ReleaseFreeMemory();
    if (token.stop_requested()) break;
    if (readOk) Log->Debug(tag, "Received event in default %v", Event);
  }
  Log->Debug(tag, "Main context closed. Evnt %v", Event);
}

}  // namespace zendrels::events::process
