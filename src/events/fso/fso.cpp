#include "events/fso/fso.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/base/format.h"
#include "common/json/json.h"
#include "common/sync/sync.h"
#include "common/sync/timer_service.h"
#include "events/fso/differ.h"

namespace zendrels::events::fso {
namespace {

constexpr std::string_view kFilesystem = "filesystem";

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Positions, up to the shorter list's length, at which both lists hold the same component.
// A mismatch does not end the count: later positions still add to it.
int SharedComponents(const std::vector<std::string_view>& a,
                     const std::vector<std::string_view>& b) {
  int count = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) ++count;
  }
  return count;
}

// The same JSON form the host gives a configured event when it delivers one.
std::string EventDataBytes(const config::Event& event) {
  return json::Marshal(event);
}

config::ConfigPtr CurrentOr(const config::ConfigPtr& fallback) {
  auto current = config::Holder().Get();
  return current ? current : fallback;
}

}  // namespace

void InitProcessWide(const ReinitRegistrar& registerStep) {
  ProcessFSODiff();
  AttributeComparers();
  registerStep([] { ProcessFSODiff().ReInitEntryByMap(); });
}

std::string normalize(const std::string& path) {
  static const RE2 kReference("(%+\\w+%)");
  std::string out = path;
  std::string match;
  if (RE2::PartialMatch(path, kReference, &match)) {
    const std::size_t first = match.find_first_not_of('%');
    const std::size_t last = match.find_last_not_of('%');
    const std::string name = match.substr(first, last - first + 1);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') {
      const std::string_view with(value);
      for (std::size_t pos = out.find(match); pos != std::string::npos;
           pos = out.find(match, pos + with.size())) {
        out.replace(pos, match.size(), with);
      }
    }
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::chrono::milliseconds getInterval() {
  const auto cfg = config::Holder().Get();
  return std::chrono::milliseconds(cfg ? cfg->FilesystemPollingIntervalMilSec : 0);
}

fso::fso(bool live) : watcher(watcher::New(live)), log(logger::Get()) {}

void fso::add(const std::vector<config::Event>& events) {
  std::lock_guard lock(mu);
  for (const auto& event : events) eventByPath.insert_or_assign(normalize(event.API.Path), event);
}

std::size_t fso::Filed() const {
  std::lock_guard lock(mu);
  return eventByPath.size();
}

std::vector<std::string> fso::Keys() const {
  std::lock_guard lock(mu);
  std::vector<std::string> keys;
  keys.reserve(eventByPath.size());
  for (const auto& [key, event] : eventByPath) keys.push_back(key);
  return keys;
}

std::optional<config::Event> fso::getEvent(const std::string& path) const {
  std::lock_guard lock(mu);
  if (auto it = eventByPath.find(path); it != eventByPath.end()) return it->second;
  const auto wanted = SplitPath(path);
  const config::Event* best = nullptr;
  int bestCount = 0;
  // Only a strictly higher count replaces the best, so a tie keeps the key seen first.
  for (const auto& [key, event] : eventByPath) {
    const int count = SharedComponents(wanted, SplitPath(key));
    if (count > bestCount) {
      bestCount = count;
      best = &event;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<EventMetadata> fso::getMeta(const std::string& path, const std::string& tag) const {
  const auto event = getEvent(path);
  if (!event) return Errorf("no event by path %v", path);
  std::string data = EventDataBytes(*event);
  log->Debug(tag, "got meta event: %s", data);
  return EventMetadata{event->Type, std::move(data), ""};
}

void fso::queueMeta(std::stop_token token, const std::string& path, EventChannel& out,
                    const std::string& tag) const {
  auto md = getMeta(path, tag);
  if (!md) {
    log->Debug(tag, "%s", md.err->Error());
    return;
  }
  Publish(out, std::move(md.value), std::move(token));
}

void fso::subscribe(std::stop_token token, const std::string& path, EventChannel& out,
                    const std::string& tag) const {
  log->Debug(tag, "subscribed to missed fso: %v", path);
  if (SleepFor(getInterval(), token)) queueMeta(token, path, out, tag);
  log->Debug(tag, "unsubscribed from fso: %v", path);
}

void fso::handle(std::stop_token token, EventChannel& out, const std::string& tag) {
  {
    // Resubscriptions end with the token; they are joined before the filed events go.
    std::vector<std::jthread> subscriptions;
    // Both watcher queues are served at once: disappeared objects on a loop of their own.
    std::jthread removed([&] {
      for (;;) {
        auto got = watcher->Error.Take(token);
        if (got.status != ChanStatus::kOk) return;
        const std::string path = ErrorText(*got.value);
        log->Debug(tag, "fso object has been removed: %v", path);
        subscriptions.emplace_back(
            [this, token, path, &out, tag] { subscribe(token, path, out, tag); });
        queueMeta(token, path, out, tag);
      }
    });
    for (;;) {
      auto got = watcher->Event.Take(token);
      if (got.status != ChanStatus::kOk) break;
      queueMeta(token, got.value->Path, out, tag);
    }
    removed.join();
  }
  // The watcher is this generation's: its descriptor and its thread end here.
  watcher->Close();
  std::lock_guard lock(mu);
  eventByPath.clear();
}

void Watch(std::stop_token token, const std::vector<config::Event>& events,
           const std::shared_ptr<EventChannel>& out, const std::string& tag,
           std::vector<std::jthread>& tasks, bool live) {
  auto state = std::make_shared<fso>(live);
  if (events.empty()) {
    logger::Get()->Debug(tag, "no events to monitor");
    return;
  }
  state->add(events);
  tasks.emplace_back([token, state, out, tag] { state->handle(token, *out, tag); });
  tasks.emplace_back([state, tag, live] {
    auto& w = state->Watcher();
    if (live) {
      // Walking large trees takes a while; Close (when the generation ends) cuts it short.
      if (Err err = w.Init()) {
        logger::Get()->Warn(tag, "fso watcher not started: %v", err);
        return;
      }
      for (const auto& key : state->Keys()) {
        if (Err err = w.AddRecursive(key)) logger::Get()->Debug(tag, "%s", err->Error());
      }
      logger::Get()->Debug(tag, "fso watching %v paths in %v directories", state->Filed(),
                           w.Watches());
    }
    w.Start(getInterval(), tag);
  });
}

void listenFSOEvents(std::stop_token token, EventChannel& queue, const std::string& tag,
                     const config::ConfigPtr& cfg, const Deliver& deliver) {
  auto log = logger::Get();
  for (;;) {
    auto got = queue.Take(token);
    if (got.status == ChanStatus::kStopped) {
      queue.Close();
      return;
    }
    if (got.status != ChanStatus::kOk) return;  // closed by someone else: not ours to close
    const EventMetadata& md = *got.value;
    config::Event event;
    if (Err err = json::Unmarshal(md.EventDataBytes, event)) {
      log->Error(tag, "Unable to Parse Data",
                 "Error while unmarshaling the EventDataBytes : Error : %v", err);
      continue;
    }
    const std::string data = EventDataBytes(event);
    if (event.DelayInSecToSendEvent > 0) {
      log->Debug(tag, "Sleeping for %v seconds to send %s event", event.DelayInSecToSendEvent,
                 event.Name);
      // A generation that ends meanwhile takes the pending event with it.
      if (!SleepFor(std::chrono::seconds(event.DelayInSecToSendEvent), token)) {
        queue.Close();
        return;
      }
    }
    deliver(*cfg, md.EventType, data, "", event.PluginPaths, tag);
  }
}

void startFSO(std::stop_token token, const std::string& tag, const config::ConfigPtr& cfg,
              Deliver deliver, std::vector<std::jthread>& tasks) {
  std::vector<config::Event> events;
  std::vector<std::string> coldStart;
  auto queue = std::make_shared<EventChannel>(0);
  for (const auto& event : cfg->Events) {
    if (event.Type != kFilesystem) continue;
    events.push_back(event);
    // As configured: the agent matches the text it wrote, not our normalized key.
    if (event.SendSnapShotOnStartUp) coldStart.push_back(event.API.Path);
  }

  tasks.emplace_back(
      [token, queue, tag, cfg, deliver] { listenFSOEvents(token, *queue, tag, cfg, deliver); });
  // Watch only starts tasks, so it runs here rather than on a task of its own.
  Watch(token, events, queue, tag, tasks, cfg->FilesystemWatchEnabled);

  if (coldStart.empty()) return;
  std::string encoded = json::Marshal(coldStart);
  const std::int64_t delay = std::max<std::int64_t>(0, CurrentOr(cfg)->FilesystemColdstartDelaySec);
  // Not tied to the token: a reload within the delay still gets this generation's message.
  TimerService::Process().After(std::chrono::seconds(delay), [encoded = std::move(encoded), tag,
                                                              cfg, deliver = std::move(deliver)] {
    logger::Get()->Debug(tag, "Sending coldstart fso: %v", encoded);
    const auto now = CurrentOr(cfg);
    deliver(*now, std::string(kFilesystem), encoded, "", {now->FilesystemPluginAPIpath}, tag);
  });
}

}  // namespace zendrels::events::fso
