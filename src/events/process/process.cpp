#include "events/process/process.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "common/base/memory.h"
#include "common/base/time.h"
#include "common/json/json.h"
#include "common/sync/sync.h"
#include "events/poll_loop.h"
#include "events/process/proc_table.h"
#include "events/process/realtime.h"

namespace zendrels::events::process {

using performance::PerformanceProcess;

ProcDalImpl NewProcDalImpl(config::ConfigPtr cfg, const config::Event& event) {
  ProcDalImpl p;
  p.Cfg = std::move(cfg);
  p.Log = logger::Get();
  p.Event = event;
  return p;
}

void ListenProcessEvents(WatchArgs& args) {
  ProcDalImpl dal = NewProcDalImpl(args.cfg, args.event);
  dal.Host = args.machine;
  dal.ListenProcessEvents(args);
}

bool FullSnapshotDue(std::int64_t periodSec, std::int64_t nowUnix, std::int64_t& nextUnix) {
  if (periodSec <= 0 || nowUnix < nextUnix) return false;
  nextUnix += periodSec;
  return true;
}

Result<ProcessList> ProcDalImpl::fullProcessSnapshot() const {
  return readTable(nullptr);
}

Err ProcDalImpl::visitTable(const NameSet* only, std::size_t* sizeHint,
                            const std::function<void(PerformanceProcess&)>& take) const {
  // The records are built straight from the reader's buffers: no table of entries in
  // between.
  const ProcTableReader reader(Host->procDir);
  if (sizeHint != nullptr) *sizeHint = reader.SizeHint();
  std::int64_t index = 0;
  return reader.ForEach([&](const ProcView& e) {
    // Index counts every process, watched or not, as in the whole table.
    const std::int64_t at = index++;
    if (only != nullptr && !only->contains(e.Name)) return;
    PerformanceProcess p;
    p.CreateTimeUTC = Time::Now();
    p.CreatedBy = kCreatedBy;
    p.Index = at;
    p.Name = e.Name;
    p.ProcessID = e.Pid;
    p.Type = kProcessType;
    p.Status = performance::kStatusRunning;
    p.ModulePath = e.ExePath;
    take(p);
  });
}

Result<ProcessList> ProcDalImpl::readTable(const NameSet* only) const {
  ProcessList out;
  std::size_t hint = 0;
  Err err = visitTable(only, only == nullptr ? &hint : nullptr, [&](PerformanceProcess& p) {
    if (out.capacity() == 0 && hint > 0) out.reserve(hint);
    out.push_back(std::move(p));
  });
  if (err) return err;
  return out;
}

bool ProcDalImpl::sendSnapshot(EventChannel& out, const std::string& tag,
                               std::stop_token token) const {
  // Each record is encoded as it is read: the table is never held as records beside its
  // text. The room is a generous guess (a record is some 400 bytes); pages of it that are
  // never written are never made resident, and a larger table only grows the text.
  constexpr std::size_t kRoomPerProcess = 1024;
  // Address space is not free either (a strict overcommit policy counts it): past this a
  // huge table grows its text instead.
  constexpr std::size_t kRoomMost = std::size_t{256} << 20;
  std::string body;
  bool encodeFailed = false;
  std::size_t hint = 0;
  bool first = true;
  Err err = visitTable(nullptr, &hint, [&](PerformanceProcess& p) {
    if (encodeFailed) return;
    try {
      if (first) {
        body.reserve(std::min((hint + 64) * kRoomPerProcess, kRoomMost));
        body += '[';
      } else {
        body += ',';
      }
      first = false;
      json::Append(body, p);
    } catch (const std::exception& e) {
      // The event still goes out, with an empty body, as for a list that fails to encode.
      Log->Error(tag, "Process error", "Marshaling to Json failed with %v", e.what());
      encodeFailed = true;
    }
  });
  if (err) {
    Log->Error(tag, "Process error", "Failed to get process with err: %v", err);
    return true;
  }
  if (encodeFailed) {
    std::string().swap(body);
  } else {
    body += first ? "[]" : "]";
  }
  return Publish(out, EventMetadata{Event.Name, std::move(body), std::string()}, std::move(token));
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
  setup.procRoot = Host->procDir;
  setup.eventName = Event.Name;
  setup.tag = args.txnID;
  const std::int64_t window =
      Cfg->ProcessEventsWindowMilSec.value_or(config::kProcessEventsWindowMilSecDefault);
  setup.window = std::chrono::milliseconds(std::max<std::int64_t>(window, 0));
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

// What lives from the first cycle to the last; the connector reader ends with it, before
// the closing line.
struct ProcDalImpl::PollState {
  std::int64_t nextFull = 0;
  // What was last reported; the connector reader, when there is one, shares it.
  ReportLedger ledger;
  std::unique_ptr<RealtimeReports> realtime;
};

// A stop is noticed in the wait and in every put, so the loop leaves at once.
CycleEnd ProcDalImpl::pollCycle(WatchArgs& args, PollState& p, const NameSet& names) const {
  const std::string& tag = args.txnID;
  const std::stop_token& token = args.token;
  const std::int64_t period = Event.API.SendFullSnapshotInSeconds;
  CycleEnd end = CycleEnd::Done();
  bool heldLarge = false;
  const std::int64_t now = Host->clock->Now().unix_sec;
  const std::int64_t due = p.nextFull;
  if (FullSnapshotDue(period, now, p.nextFull)) {
    Log->Debug(tag,
               "lastSnapshotTime.Unix() %v currentTime.Unix() %v SendFullSnapshotInSeconds: %v",
               due, now, period);
    sendSnapshot(args.out, tag, token);
    heldLarge = true;
  }

  if (!names.empty()) {
    const ReportLedger::Mark mark = p.ledger.Begin();
    // The whole table is only wanted for the debug log; otherwise only the watched
    // processes are made into records (the same records the filter would keep).
    const bool logTable = Log->Enabled(logger::Log::kDebug);
    heldLarge = heldLarge || logTable;
    auto table = readTable(logTable ? nullptr : &names);
    if (!table.ok()) {
      Log->Error(tag, "Process error", "Failed to get process with err: %v", table.err);
      end = CycleEnd::Failed(table.err->Error());
    } else {
      ProcessList watched;
      if (logTable) {
        Log->Debug(tag, "currentSnapshotState :: ", Outside(table.value));
        watched = FilterProcessesToMonitor(table.value, names);
      } else {
        watched = std::move(table.value);
      }
      auto lock = p.ledger.Lock();
      ProcessList diff = p.ledger.ReconcileLocked(std::move(watched), mark);
      if (!diff.empty()) {
        Log->Debug(tag, "diffInSnapshot ::", Outside(diff));
        if (p.realtime) {
          // Behind what the connector decided before it, and without waiting for the
          // agent while the reader may need the lock.
          p.ledger.QueueLocked(std::move(diff));
        } else {
          PublishEventData(diff, args.out, Event.Name, tag, token);
        }
      }
    }
  }

  // A full table and its encoded report are large beside the rest of the heap; a cycle
  // that only made the watched records leaves nothing worth a trim.
  if (heldLarge) ReleaseFreeMemory();
  return end;
}

void ProcDalImpl::ListenProcessEvents(WatchArgs& args) const {
  const std::string& tag = args.txnID;
  const std::stop_token token = args.token;
  Log->Debug(tag, "ListenProcessEvents called for  %v", Event);

  const std::int64_t period = Event.API.SendFullSnapshotInSeconds;
  const NameSet names(Event.API.AlertServices.begin(), Event.API.AlertServices.end());
  auto start = [&]() -> CycleFn {
    if (Event.SendSnapShotOnStartUp) sendSnapshot(args.out, tag, token);
    auto p = std::make_shared<PollState>();
    // Due by the clock the polls sleep on, so that the period and the polls keep one time.
    p->nextFull = Host->clock->Now().unix_sec + period;
    if (Cfg && Cfg->ProcessEventsRealtime && !names.empty())
      p->realtime = startRealtime(args, names, p->ledger);
    return [this, &args, &names, p] { return pollCycle(args, *p, names); };
  };
  // Used when the event gives no positive polling interval; the configuration loader only
  // fills one in for the "perfProcess" event.
  constexpr std::int64_t kDefaultPollingSec = 10;
  PollLoop loop(
      "Process error", "ListenProcessEvents", "ListenProcessEvents",
      PollSchedule::Fixed(Event.API.PollingIntervalInSec > 0 ? Event.API.PollingIntervalInSec
                                                             : kDefaultPollingSec));
  // The polls keep the time of the machine whose /proc is read.
  loop.clock = Host->clock;
  RunPollingWatcher(args, tag, loop, start);
}

}  // namespace zendrels::events::process
