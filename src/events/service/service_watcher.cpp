#include "events/service/service_watcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/base/format.h"
#include "common/base/memory.h"
#include "common/base/uuid.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "events/poll_loop.h"
#include "events/service/inventory.h"
#include "events/service/snapshot_files.h"
#include "events/service/systemd_bus.h"
#include "model/config/config.h"

namespace zendrels::events::service {
namespace {

constexpr std::int64_t kDefaultPollingSec = 10;
constexpr std::int64_t kDefaultThresholdSec = 30;
constexpr std::int64_t kDefaultFrequencyMultiple = 2;
constexpr std::string_view kEventType = "assetService";
// Signals closer together than this are one change: a unit's start sends several.
constexpr std::chrono::milliseconds kBurstWindow{50};
// Polling intervals after which the bus's services are listed again without a signal.
constexpr std::int64_t kRelistPolls = 60;

// The watcher's own state; private to its task.
struct WatcherState {
  std::string tag;
  ServiceSnapshot baseline;
  PendingChangeMap pending;
  // What was read of the unit files and written to the snapshot file, kept from cycle to
  // cycle so that only what changed is read or written again.
  UnitFileMemo unitFiles;
  SnapshotFileMemo snapshotFile;
  // The opt-in source of systemd's services: its bus, while it answers.
  std::unique_ptr<SystemdBus> bus;
  // One WARN per spell without the bus, and one INFO when it is taken up again. A bus
  // that is lost again soon after it was taken up (a manager that lists once and then
  // fails in the same way) goes on with the same spell.
  bool busWarned = false;
  bool busInfoLogged = false;
  SteadyTime busUpAt{};
  // How long after a failed try the bus is tried again: one interval after it was lost,
  // doubling while it stays away, so that a manager that refuses every connection in the
  // same way is not asked every interval.
  std::chrono::seconds busRetry{0};
  // The last cycle's inventory was the bus's listing and nothing else.
  bool lastCycleFromBusAlone = false;
  SteadyTime nextBusTry{};
  // When the bus's wait saw the change that the cycle after it takes in; none: nothing
  // said to have changed.
  std::optional<SteadyTime> seenAt;
};

// Marks the records that newServiceMap() still holds as new and takes their names out of
// it: a service is new only in the first event that carries it.
void markNewServices(AssetCollection& coll, const std::string& tag, logger::Log& log) {
  ServiceNameSet& fresh = newServiceMap();
  for (Service& svc : coll.Services) {
    if (!fresh.Contains(svc.Name)) continue;
    if (svc.ServiceStatus != asset::kServiceDeleted) {
      svc.IsNewService = true;
      log.Debug(tag, "New Service - Sending asset service data %+v", Outside(svc));
    }
    fresh.Remove(svc.Name);
  }
}

// Sends the collection; false when the token fired before the delivery task took it.
bool sendAssetData(AssetCollection& coll, WatchArgs& args, WatcherState& st, const Settings& s,
                   logger::Log& log) {
  coll.CreateTimeUTC = s.clock->Now();
  coll.CreatedBy = std::string(asset::kCreatedByPlugin);
  markNewServices(coll, st.tag, log);
  log.Info(st.tag, "Sending asset service data %+v", Outside(coll));
  std::string body;
  try {
    body = json::Marshal(coll);
  } catch (const std::exception& e) {
    log.Error(st.tag, "Unable to fetch Data", "Marshaling to Json failed with %v", e.what());
    body.clear();
  }
  if (!Publish(args.out, EventMetadata{std::string(kEventType), std::move(body), st.tag},
               args.token)) {
    return false;
  }
  st.tag = NewUUID();
  return true;
}

// kQuiet: a cycle that found the inventory as it was and made nothing new.
enum class CycleOutcome { kDone, kQuiet, kNoInventory, kStopped };

CycleOutcome settleAndSend(WatchArgs& args, const WatcherSettings& ws, WatcherState& st,
                           const Settings& s, logger::Log& log);

// One poll after the sleep.
CycleOutcome runCycle(WatchArgs& args, const WatcherSettings& ws, WatcherState& st,
                      const Settings& s, logger::Log& log, const Result<ServiceSnapshot>& current,
                      std::optional<SteadyTime> seenAt = std::nullopt) {
  if (!current.ok()) {
    // A listing cut short by the stop is no failure worth a line.
    if (args.token.stop_requested()) return CycleOutcome::kStopped;
    log.Error(st.tag, "Unable to fetch Data", "Unable to take current linux service snapshot %v",
              current.err);
    return CycleOutcome::kNoInventory;
  }
  if (ws.assetBaseline) {
    AssetServices asset_services = readAssetServiceSnapshot(st.tag, s);
    if (asset_services.map && !asset_services.map->empty()) {
      log.Error(st.tag, "AssetSnapshotUsed",
                "Using asset service snapshot as baseline (%d services)",
                asset_services.map->size());
      st.baseline = std::move(*asset_services.map);
      st.pending.clear();
    }
  }
  dumpSnapshotIntoFile(st.tag, current.value, s, &st.snapshotFile);

  std::vector<Service> changes = diffServiceSnapShot(st.tag, st.baseline, current.value);
  if (!changes.empty()) {
    log.Info(st.tag, "Asset service changed data for%+v", Outside(changes));
    updateServiceAssetData(st.pending, changes, seenAt ? *seenAt : s.clock->Steady());
  }
  return settleAndSend(args, ws, st, s, log);
}

// The settling of what is pending, and the event of what became due.
CycleOutcome settleAndSend(WatchArgs& args, const WatcherSettings& ws, WatcherState& st,
                           const Settings& s, logger::Log& log) {
  removeDiscardServicesFromNewServiceMap(ws.discard, st.tag);
  AssetCollection coll =
      createServiceAssetData(st.pending, ws.thresholdSec, ws.frequencyMultiple, ws.discard, st.tag,
                             ws.serviceLimit, s.clock->Steady(), s.clock->Now());
  if (!coll.Services.empty() && !sendAssetData(coll, args, st, s, log))
    return CycleOutcome::kStopped;
  return CycleOutcome::kDone;
}

// The first moment a pending change becomes due by time alone; the time point's maximum
// when nothing is pending.
// Configured seconds as a duration that a time point can take without overflowing: any
// wait longer than a few decades is as good as forever.
std::chrono::seconds boundedSeconds(std::int64_t a, std::int64_t b = 1) {
  constexpr std::int64_t kMost = std::int64_t{1} << 30;
  return std::chrono::seconds(a > kMost / std::max<std::int64_t>(b, 1) ? kMost : a * b);
}

SteadyTime nextDue(const PendingChangeMap& pending, const WatcherSettings& ws) {
  SteadyTime next = SteadyTime::max();
  for (const auto& [name, entry] : pending) {
    if (entry.firstTimeReport == SteadyTime{}) continue;
    next =
        std::min({next, entry.currTimeReport + boundedSeconds(ws.thresholdSec),
                  entry.firstTimeReport + boundedSeconds(ws.thresholdSec, ws.frequencyMultiple)});
  }
  return next;
}

// Polling intervals up to which the wait between tries of a bus that stays away grows.
constexpr std::int64_t kBusRetryPolls = 10;

void lostBus(WatchArgs& args, const WatcherSettings& ws, WatcherState& st, const Settings& s,
             logger::Log& log, const Err& cause) {
  if (args.token.stop_requested()) return;
  const SteadyTime now = s.clock->Steady();
  const auto longest = boundedSeconds(ws.pollingSec, kBusRetryPolls);
  // A bus that served for a while and is then lost is a new spell.
  const bool served = st.bus != nullptr && now - st.busUpAt >= longest;
  st.bus.reset();
  st.lastCycleFromBusAlone = false;
  if (served) st.busWarned = false;
  st.busRetry = served || st.busRetry.count() == 0 ? boundedSeconds(ws.pollingSec)
                                                   : std::min(st.busRetry * 2, longest);
  st.nextBusTry = now + st.busRetry;
  if (!st.busWarned) {
    log.Warn(st.tag, "Service changes from systemd's bus unavailable, polling instead: %v", cause);
    st.busWarned = true;
    st.busInfoLogged = false;
  }
}

// Signals carry every change; a listing now and then guards against one gone astray.
std::chrono::seconds relistAge(const WatcherSettings& ws) {
  return boundedSeconds(ws.pollingSec, kRelistPolls);
}

// Connects to the bus when it is time to try again. The bus is taken up only once it has
// given a listing: a manager that subscribes us and then fails to list is as unavailable
// as one that refuses the connection, and the same spell goes on.
void tryBus(WatchArgs& args, const WatcherSettings& ws, WatcherState& st, const Settings& s,
            logger::Log& log) {
  // Hosts without systemd have nothing on the bus to ask.
  if (!std::filesystem::exists(s.MachinePath("/run/systemd/system"))) return;
  if (s.clock->Steady() < st.nextBusTry) return;
  Result<std::unique_ptr<SystemdBus>> bus = SystemdBus::Connect(s.busAddress, args.token);
  if (bus.ok()) {
    if (Result<ServiceSnapshot> first = bus.value->Services(args.token, relistAge(ws));
        !first.ok()) {
      bus.err = first.err;
    }
  }
  if (!bus.ok()) {
    lostBus(args, ws, st, s, log, bus.err);
    return;
  }
  st.bus = std::move(bus.value);
  st.busUpAt = s.clock->Steady();
  if (!st.busInfoLogged) {
    log.Info(st.tag, "Service changes from systemd's bus as they happen");
    st.busInfoLogged = true;
  }
}

// Waits for a change on the bus, the next poll or the next pending change's settling. A
// burst of signals gives one cycle. A bus lost in the wait leaves nothing for a cycle.
events::Waited busWait(WatchArgs& args, const WatcherSettings& ws, WatcherState& st,
                       const Settings& s, logger::Log& log,
                       std::chrono::steady_clock::duration interval) {
  // The next poll and the settling are times of the watcher's clock; the bus is waited on
  // for as long as that clock says is left.
  const SteadyTime now = s.clock->Steady();
  const SteadyTime due = std::min(now + interval, nextDue(st.pending, ws));
  const auto wait = std::max(due, now) - now;
  st.seenAt.reset();
  Result<bool> changed = st.bus->WaitChange(std::chrono::steady_clock::now() + wait, args.token);
  if (args.token.stop_requested()) return events::Waited::kStopped;
  if (changed.ok() && changed.value) {
    // The change happened when systemd said so, not when the cycle got round to it: its
    // settling counts from here.
    st.seenAt = s.clock->Steady();
    // Whatever follows within the burst window joins this cycle: a wait on the bus alone.
    const auto burstEnd = std::chrono::steady_clock::now() + kBurstWindow;
    while (changed.ok() && changed.value) changed = st.bus->WaitChange(burstEnd, args.token);
    if (args.token.stop_requested()) return events::Waited::kStopped;
  }
  if (!changed.ok()) {
    lostBus(args, ws, st, s, log, changed.err);
    ReleaseFreeMemory();
    return events::Waited::kNoCycle;
  }
  return events::Waited::kElapsed;
}

// The cycle after a bus's wait: runs with the bus's services.
CycleOutcome busCycle(WatchArgs& args, const WatcherSettings& ws, WatcherState& st,
                      const Settings& s, logger::Log& log) {
  const auto maxAge = relistAge(ws);
  // Nothing said to have changed: the inventory is the last cycle's, which the baseline
  // already equals, unless it holds what the bus does not give (services kept from their
  // unit files, the asset snapshot) or the snapshot file's last write failed.
  if (!st.seenAt && st.lastCycleFromBusAlone && !ws.assetBaseline &&
      st.bus->ListingCurrent(maxAge) && KeepSnapshotFile(st.tag, s, st.snapshotFile)) {
    const CycleOutcome end = settleAndSend(args, ws, st, s, log);
    return end == CycleOutcome::kDone ? CycleOutcome::kQuiet : end;
  }
  Result<ServiceSnapshot> current = st.bus->Services(args.token, maxAge);
  if (!current.ok()) {
    if (args.token.stop_requested()) return CycleOutcome::kStopped;
    lostBus(args, ws, st, s, log, current.err);
    return CycleOutcome::kNoInventory;
  }
  st.lastCycleFromBusAlone =
      CompleteFromUnitFiles(s, &st.unitFiles, st.baseline, current.value) == 0;
  return runCycle(args, ws, st, s, log, current, st.seenAt);
}

// The baseline the first cycle compares with: the snapshot file's, else a fresh inventory.
void takeBaseline(WatchArgs& args, WatcherState& st, const Settings& s, logger::Log& log) {
  std::optional<ServiceSnapshot> saved = readSnapshotFromFile(st.tag, s);
  if (saved && !saved->empty()) {
    st.baseline = std::move(*saved);
  } else {
    // Whatever the inventory gives, even after an error, is the starting point.
    st.baseline = getServiceSnapshot(s, {}, &st.unitFiles).value;
    dumpSnapshotIntoFile(st.tag, st.baseline, s, &st.snapshotFile);
  }

  const config::API& api = args.event.API;
  log.Debug(st.tag, "ListenSVCEvents called for  %v", args.event);
  log.Debug(st.tag,
            "Configurable Service Values are PollingIntervalInSec: %d, ThresholdServiceInSec: %d, "
            "ThresholdFreqServiceInMultiples: %d",
            api.PollingIntervalInSec, api.ThresholdServiceInSec,
            api.ThresholdFreqServiceInMultiples);
}

events::CycleEnd loopEnd(CycleOutcome end) {
  switch (end) {
    case CycleOutcome::kDone:
    case CycleOutcome::kQuiet:
      return events::CycleEnd::Done();
    case CycleOutcome::kNoInventory:
      return events::CycleEnd::Failed();
    case CycleOutcome::kStopped:
      break;
  }
  return events::CycleEnd::Stopped();
}

}  // namespace

void ServiceNameSet::Add(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.insert(name);
}

bool ServiceNameSet::Contains(const std::string& name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

bool ServiceNameSet::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.erase(name) > 0;
}

std::size_t ServiceNameSet::Size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

std::vector<std::string> ServiceNameSet::Names() const {
  std::lock_guard lock(mu_);
  return {names_.begin(), names_.end()};
}

void ServiceNameSet::Clear() {
  std::lock_guard lock(mu_);
  names_.clear();
}

ServiceNameSet& newServiceMap() {
  static ServiceNameSet names;
  return names;
}

std::string UpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

WatcherSettings ResolveSettings(const config::Event& event, const config::Config* cfg) {
  const config::API& api = event.API;
  WatcherSettings ws;
  ws.pollingSec = api.PollingIntervalInSec > 0 ? api.PollingIntervalInSec : kDefaultPollingSec;
  ws.thresholdSec =
      api.ThresholdServiceInSec > 0 ? api.ThresholdServiceInSec : kDefaultThresholdSec;
  ws.frequencyMultiple = api.ThresholdFreqServiceInMultiples > 0
                             ? api.ThresholdFreqServiceInMultiples
                             : kDefaultFrequencyMultiple;
  if (cfg != nullptr) {
    ws.serviceLimit = cfg->ServiceLimit;
    ws.assetBaseline = cfg->PerformPluginSync;
  }
  for (const std::string& name : api.DiscardServices) ws.discard.insert(UpperASCII(name));
  return ws;
}

std::int64_t WholeSecondsBetween(SteadyTime from, SteadyTime to) {
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::vector<Service> diffServiceSnapShot(const std::string& tag, ServiceSnapshot& baseline,
                                         const ServiceSnapshot& current) {
  auto log = logger::Get();
  std::vector<Service> changes;
  // Both maps are ordered by name, so walking them side by side finds each name in turn; a
  // key out of step with its record's name (a snapshot file edited by hand) is looked up.
  auto knownIn = [](auto& map, auto& hint, const std::string& name) {
    while (hint != map.end() && hint->first < name) ++hint;
    if (hint != map.end() && hint->first == name) return hint;
    return map.find(name);
  };
  auto baselineHint = baseline.begin();
  for (const auto& [key, svc] : current) {
    auto known = knownIn(baseline, baselineHint, svc.Name);
    if (known != baseline.end()) {
      if (!(known->second == svc)) {
        changes.push_back(svc);
        known->second = svc;
      }
      continue;
    }
    newServiceMap().Add(svc.Name);
    log->Info(tag, "New Service added : %v", Outside(svc));
    changes.push_back(svc);
    baseline[svc.Name] = svc;
  }
  auto currentHint = current.begin();
  for (const auto& [key, svc] : baseline) {
    if (knownIn(current, currentHint, svc.Name) != current.end()) continue;
    Service gone = svc;
    gone.ServiceStatus = std::string(asset::kServiceDeleted);
    changes.push_back(std::move(gone));
  }
  for (const Service& change : changes) {
    if (change.ServiceStatus == asset::kServiceDeleted) baseline.erase(change.Name);
  }
  return changes;
}

void updateServiceAssetData(PendingChangeMap& pending, const std::vector<Service>& changes,
                            SteadyTime now) {
  for (const Service& svc : changes) {
    auto it = pending.find(svc.Name);
    if (it == pending.end()) {
      pending.emplace(svc.Name, serviceMap{Service{}, svc, now, now});
      continue;
    }
    it->second.currServiceData = svc;
    it->second.currTimeReport = now;
    if (it->second.firstTimeReport == SteadyTime{}) it->second.firstTimeReport = now;
  }
}

void removeDiscardServicesFromNewServiceMap(const DiscardSet& discard, const std::string& tag) {
  auto log = logger::Get();
  newServiceMap().RemoveDiscarded(discard, [&](const std::string& name) {
    log->Trace(tag, "Removing discarded service from newMapService, svc.DisplayName=%s",
               Outside(name));
  });
}

AssetCollection createServiceAssetData(PendingChangeMap& pending, std::int64_t thresholdSec,
                                       std::int64_t frequencyMultiple, const DiscardSet& discard,
                                       const std::string& tag, std::int64_t serviceLimit,
                                       SteadyTime now, const Time& created) {
  auto log = logger::Get();
  AssetCollection coll;
  for (auto& [name, entry] : pending) {
    if (entry.firstTimeReport == SteadyTime{}) continue;
    const std::int64_t since_last = WholeSecondsBetween(entry.currTimeReport, now);
    const std::int64_t since_first = WholeSecondsBetween(entry.firstTimeReport, now);
    const std::size_t new_services = newServiceMap().Size();
    // Settled, or changing for too long, or (with many new services at once, as after an
    // install) changed only once: each makes the entry due.
    const bool due = since_last >= thresholdSec ||
                     since_first >= thresholdSec * frequencyMultiple ||
                     (serviceLimit > 0 && new_services >= static_cast<std::size_t>(serviceLimit) &&
                      entry.currTimeReport == entry.firstTimeReport);
    if (!due) continue;
    log->Trace(tag, "NewServiceMap length: %d, ServiceLimit: %d", new_services, serviceLimit);
    if (entry.lastServiceData == entry.currServiceData) {
      log->Trace(tag, "Asset Service data is same, hence not considering %+v",
                 Outside(entry.currServiceData));
    } else {
      if (!discard.contains(UpperASCII(entry.currServiceData.Name))) {
        coll.Services.push_back(entry.currServiceData);
      }
      log->Trace(tag, "Asset Service data is different, hence considering %+v",
                 Outside(entry.currServiceData));
      entry.lastServiceData = entry.currServiceData;
    }
    entry.firstTimeReport = SteadyTime{};
    entry.currTimeReport = SteadyTime{};
  }
  coll.CreateTimeUTC = created;
  coll.CreatedBy = std::string(asset::kCreatedByPlugin);
  return coll;
}

void ListenSVCEvents(events::WatchArgs& args) {
  ListenSVCEvents(args, SettingsFor(*args.machine));
}

void ListenSVCEvents(events::WatchArgs& args, Settings s) {
  auto log = logger::Get();
  WatcherState st;
  st.tag = args.txnID;
  const WatcherSettings ws = ResolveSettings(args.event, args.cfg.get());
  const bool realtime = args.cfg != nullptr && args.cfg->ServiceEventsRealtime;

  // Between cycles the watcher waits on the bus while it has one, else on its clock; a
  // stop ends either wait at once rather than after the full interval.
  auto wait = [&](std::chrono::steady_clock::duration interval, std::stop_token token) {
    if (realtime && !st.bus) tryBus(args, ws, st, s, *log);
    if (st.bus) return busWait(args, ws, st, s, *log, interval);
    return s.clock->Sleep(interval, std::move(token)) ? events::Waited::kElapsed
                                                      : events::Waited::kStopped;
  };
  auto cycle = [&] {
    const CycleOutcome end =
        st.bus ? busCycle(args, ws, st, s, *log)
               : runCycle(args, ws, st, s, *log, getServiceSnapshot(s, st.baseline, &st.unitFiles));
    // The listing and the new inventory were dropped with the cycle.
    if (end != CycleOutcome::kQuiet) ReleaseFreeMemory();
    return loopEnd(end);
  };
  auto start = [&]() -> events::CycleFn {
    s.stop = args.token;
    takeBaseline(args, st, s, *log);
    return cycle;
  };
  events::PollLoop loop("Unable to fetch Data", "Service", "service Listener",
                        events::PollSchedule::Fixed(ws.pollingSec));
  loop.wait = wait;
  events::RunPollingWatcher(args, st.tag, loop, start);
}

}  // namespace zendrels::events::service
