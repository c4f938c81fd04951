// The client task: one generation of watchers and delivery tasks per configuration,
// restarted on every reload and stopped with the process.

#include <sys/socket.h>

#include <chrono>

#include "common/base/memory.h"
#include "common/base/uuid.h"
#include "common/json/json.h"
#include "common/sync/timer_service.h"
#include "events/fso/fso.h"
#include "host/server/server.h"
#include "model/registry/regentry.h"

namespace zendrels::host {
namespace {

using model::registry::ParsePath;
using model::registry::RegEntryRef;

constexpr auto kDialTimeout = std::chrono::seconds(60);

// A delivered event this large (a full process table) is freed at once and the heap
// trimmed, so the plugin's resident set falls back when it has gone out.
constexpr std::size_t kLargeEvent = 256 * 1024;

void releaseIfLarge(std::optional<events::EventMetadata>& md) {
  if (!md || md->EventDataBytes.size() < kLargeEvent) return;
  md.reset();
  ReleaseFreeMemory();
}

enum class Dispatch { kNothing, kWatch };

// The match is exact and case-sensitive: "registry" gives kWatch, "Registry" gives kNothing, and
// start() then skips the event.
Dispatch DispatchOf(const std::string& type) {
  static const char* const kWatched[] = {"process", "service",  "linuxInstalledSoftware",
                                         "disk",    "registry", "net",
                                         "wmi",     "user",     "share"};
  for (const char* t : kWatched) {
    if (type == t) return Dispatch::kWatch;
  }
  return Dispatch::kNothing;  // "filesystem" is the file-system part's; others are ignored
}

}  // namespace

std::string getEventDataBytes(const config::Event& event) {
  return json::Marshal(event);
}

// What one configuration runs. Fire source before destroying this: the delivery tasks watch its
// token, not the stop token of their own jthread, so the joins in the destructor would otherwise
// wait on tasks that nobody told to end.
struct ZendrelsServer::Generation {
  explicit Generation(std::stop_token parent) : source(std::move(parent)) {}
  ~Generation() {
    tasks.clear();     // counted tasks have left; the file-system ones end on the fired token
    watchers.clear();  // joins the watcher tasks
  }

  ChildStopSource source;
  std::vector<std::shared_ptr<events::LinuxEventWatcher>> watchers;
  std::vector<std::jthread> tasks;
};

namespace {

// One attempt, with the event's parts held by reference: a full process table is not
// copied on its way to the socket.
struct Delivery {
  const std::string& eventType;
  const std::string& target;
  const std::string& data;
  const std::string& brokerPath;
  const std::vector<std::string>& pluginPaths;
  const std::string& txnID;
};

bool deliver(const std::string& pluginToAgentPipe, const Delivery& ev, std::stop_token stop) {
  auto log = logger::Get();
  const std::string& tag = ev.txnID;
  auto conn = pipes::DialPipe(pluginToAgentPipe, kDialTimeout, stop);
  if (!conn) {
    log->Error(tag, "Unable to fetch Data", "Error dialing to agentcore for event %s. Err: %v",
               ev.eventType, conn.err);
    return false;
  }
  Result<protocol::Response> resp;
  {
    const int fd = conn.value->Fd();
    std::stop_callback abort(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    resp = protocol::sendRequest(ev.target, ev.data, *conn.value, ev.brokerPath, ev.pluginPaths,
                                 tag, protocol::kResponseReadTimeout);
  }
  if (!resp) {
    log->Error(tag, "Unable to fetch Data",
               "Event %s sent to agentCore. Recieved failure response. Err: %v", ev.eventType,
               resp.err);
  } else {
    log->Debug(tag, "Event %s sent to agentCore. Recieved response %d", ev.eventType,
               resp.value.Status);
  }
  if (Err err = conn.value->Close()) {
    log->Error(tag, "Pipe Error", "error occured while closing pipe: %s", err);
  }
  return resp.ok();
}

}  // namespace

bool DeliverToAgent(const std::string& pluginToAgentPipe, const spool::SpooledEvent& ev,
                    std::stop_token stop) {
  return deliver(
      pluginToAgentPipe,
      Delivery{ev.eventType, ev.target, ev.data, ev.brokerPath, ev.pluginPaths, ev.txnID},
      std::move(stop));
}

events::status::Outcome sendRequestToAgentWith(
    const std::string& pluginToAgentPipe, const config::Config& cfg, const std::string& eventType,
    const std::string& data, const std::string& brokerPath,
    const std::vector<std::string>& pluginPaths, const std::string& tag, std::stop_token stop,
    spool::EventSpool* spool) {
  using events::status::Outcome;
  auto spooled = [&] {
    return spool::SpooledEvent{eventType, cfg.AgentPath.Data, data, brokerPath, pluginPaths, tag};
  };
  // Behind events already waiting, so that no source's events overtake each other.
  if (spool != nullptr && spool->Holding()) {
    spool->Keep(spooled(), tag);
    return Outcome::kHeld;
  }
  const Delivery ev{eventType, cfg.AgentPath.Data, data, brokerPath, pluginPaths, tag};
  if (deliver(pluginToAgentPipe, ev, std::move(stop))) return Outcome::kSent;
  if (spool == nullptr) return Outcome::kDropped;
  spool->Keep(spooled(), tag);
  return Outcome::kSpooled;
}

events::status::Outcome ZendrelsServer::sendRequestToAgent(
    const std::string& eventType, const std::string& data, const std::string& brokerPath,
    const std::vector<std::string>& pluginPaths, const std::string& tag, std::stop_token stop) {
  return sendRequestToAgentWith(PluginToAgentPipe, *Cfg(), eventType, data, brokerPath, pluginPaths,
                                tag, std::move(stop), spool_.get());
}

void ZendrelsServer::startClient(std::stop_token mainToken, events::RegistryFetcher* registry,
                                 const std::string& tag) {
  // GlobalWait was raised by Process before this task started.
  auto gen = std::make_unique<Generation>(mainToken);
  start(*gen, registry, tag);
  startFSO(*gen, tag);

  for (;;) {
    auto item = ReloadChan.Take(mainToken);
    if (item.status == ChanStatus::kOk) {
      Log->Info(tag, "Config reloaded. Cancel older client context");
      gen->source.request_stop();
      LocalWait.Wait();
      gen.reset();
      Log->Info(tag, "Config reloaded. All event watchers stopped.");
      {
        std::lock_guard lock(cfg_mu_);
        if (auto current = config::Holder().Get()) Cfg_ = current;
      }
      gen = std::make_unique<Generation>(mainToken);
      start(*gen, registry, tag);
      startFSO(*gen, tag);
      Log->Info(tag, "Config reloaded. new client context started");
      continue;
    }
    break;  // the main token fired
  }

  Log->Info(tag, "Main Context has been cancelled.");
  gen->source.request_stop();
  LocalWait.Wait();
  gen.reset();
  Log->Info(tag, "Main Context has been cancelled. All event watcher stopped. Stop client");
  std::shared_ptr<pipes::Listener> listener;
  {
    std::lock_guard lock(p_mu_);
    listener = p;
  }
  if (listener) {
    if (Err err = listener->Close()) {
      Log->Error(tag, "Pipe Error", "error occured while closing listener: %s", err);
    } else {
      Log->Info(tag, "Main Context has been cancelled. Closed server listener from client");
    }
  }
  GlobalWait.Done();
}

void ZendrelsServer::start(Generation& gen, events::RegistryFetcher* registry,
                           const std::string& tag) {
  const auto cfg = Cfg();
  const std::stop_token token = gen.source.get_token();
  std::vector<RegEntryRef> coldStart;
  events::status::NewGeneration();
  // One machine for the whole generation: every watcher looks at the same tree.
  const std::shared_ptr<const events::Machine> machine = events::MachineAt(cfg->HostRoot);

  auto spawnDelivery = [&](const config::Event& event, std::shared_ptr<events::LinuxEventWatcher> w,
                           std::string txn) {
    LocalWait.Add(1);
    auto started = StartThread([this, token, event, w = std::move(w), txn]() mutable {
      listenForEvents(token, event, w, std::move(txn));
    });
    if (!started) {
      // Nothing will take this event's records; its watcher's puts end on the token.
      LocalWait.Done();
      Log->Error(txn, "Process error", "delivery task for event %v not started: %v", event,
                 started.err);
      return;
    }
    gen.tasks.push_back(std::move(started.value));
  };

  for (const auto& event : cfg->Events) {
    const std::string txn = NewUUID();
    if (DispatchOf(event.Type) == Dispatch::kNothing) continue;
    auto watcher = std::make_shared<events::LinuxEventWatcher>(cfg, machine);
    gen.watchers.push_back(watcher);
    events::status::Add(txn, event, *cfg);
    spawnDelivery(event, watcher, txn);
    if (event.Type == "registry") {
      auto [root, key] = ParsePath(event.API.Path);
      if (event.SendSnapShotOnStartUp) {
        coldStart.push_back(RegEntryRef{root, key, event.API.ValueNames});
      }
    }
    if (Err err = watcher->Watch(token, event, LocalWait, registry, txn)) {
      Log->Error(txn, "Unable to fetch Data", "watch failed for event: %v. Error %+v", event, err);
      events::status::NoteError(txn, err->Error());
    }
    Log->Info(txn, "Listening for event: %v Watcher Add %p", event,
              static_cast<const void*>(watcher.get()));
  }

  // The registry source's own event; nothing feeds it here, so its delivery task idles.
  config::Event synthetic;
  synthetic.Type = "registry";
  synthetic.BrokerPath = cfg->AgentPath.Data;
  synthetic.PluginPaths = {cfg->RegistryPluginAPIpath};
  synthetic.API.NotificationType = "regNotifyChangeLastSet";
  auto regWatcher = std::make_shared<events::LinuxEventWatcher>(cfg, machine);
  gen.watchers.push_back(regWatcher);
  regWatcher->SubscribeForMissedKeys(token, LocalWait, synthetic, registry, tag);
  spawnDelivery(synthetic, regWatcher, tag);

  const std::string encoded = json::Marshal(coldStart);
  if (!coldStart.empty()) {
    const auto current = config::Holder().Get();
    const std::int64_t delay = current ? current->RegistryColdstartDelaySec : 0;
    // Belongs to no generation: neither a reload nor the stop cancels it.
    TimerService::Process().After(
        std::chrono::seconds(delay),
        [pipe = PluginToAgentPipe, encoded, tag, fallback = cfg, spool = spool_] {
          auto now = config::Holder().Get();
          const config::Config& c = now ? *now : *fallback;
          sendRequestToAgentWith(pipe, c, "registry", encoded, "", {c.RegistryPluginAPIpath}, tag,
                                 TimerService::Process().Token(), spool.get());
        });
  }
}

void ZendrelsServer::startFSO(Generation& gen, const std::string& tag) {
  // The cold-start timer may fire after this server is gone: deliver through values only.
  auto deliver = [pipe = PluginToAgentPipe, spool = spool_](
                     const config::Config& cfg, const std::string& eventType,
                     const std::string& data, const std::string& brokerPath,
                     const std::vector<std::string>& pluginPaths, const std::string& txn) {
    sendRequestToAgentWith(pipe, cfg, eventType, data, brokerPath, pluginPaths, txn,
                           TimerService::Process().Token(), spool.get());
  };
  // These tasks land in gen.tasks but are not counted in LocalWait; the join in the Generation
  // destructor is what waits for them.
  events::fso::startFSO(gen.source.get_token(), tag, Cfg(), std::move(deliver), gen.tasks);
}

void ZendrelsServer::listenForEvents(std::stop_token token, const config::Event& event,
                                     const std::shared_ptr<events::EventWatcher>& watcher,
                                     std::string txnID) {
  const std::string key = txnID;  // the watcher's figures; tag follows each event's id
  std::string tag = std::move(txnID);
  auto& queue = watcher->GetEventListener();
  Log->Debug(tag, "start GetEventListener event : %+v", static_cast<const void*>(&queue));
  for (;;) {
    Log->Info(tag, "Received event inside loop : %v", event);
    auto got = queue.Take(token);
    if (got.status == ChanStatus::kStopped ||
        (got.status != ChanStatus::kOk && token.stop_requested())) {
      Log->Info(tag, "Main Context has been cancelled. %v watcher closed.", event);
      break;
    }
    if (got.status != ChanStatus::kOk) {
      Log->Error(tag, "Unable to fetch Data",
                 "Listener channel for %v returned zero value. Probably sender has closed the "
                 "channel. Return",
                 event);
      break;
    }
    const events::EventMetadata& md = *got.value;
    tag = md.TxnID;
    Log->Debug(tag, "Received event to be send to agent core: %s  data string %s broker path: %s",
               md.EventType, md.EventDataBytes, event.BrokerPath);
    const auto outcome = sendRequestToAgent(md.EventType, md.EventDataBytes, event.BrokerPath,
                                            event.PluginPaths, tag, token);
    using events::status::Outcome;
    events::status::Delivered(key, outcome,
                              outcome == Outcome::kDropped || outcome == Outcome::kSpooled
                                  ? "the agent did not take a " + md.EventType + " event"
                                  : "");
    releaseIfLarge(got.value);
    Log->Info(tag, " End GetEventListener event : %+v", static_cast<const void*>(&queue));
  }
  Log->Info(tag, "Closing listener for event : %v", event);
  LocalWait.Done();
}

}  // namespace zendrels::host
