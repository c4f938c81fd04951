#pragma once
// File-system object events: the cold-start message that lists the configured paths
// marked for a start-up snapshot, and the pipeline that turns a change reported by the
// file-system watcher into an event for the agent. Everything here belongs to one
// generation of watchers except the cold-start timer, which is deliberately left running
// across reloads so that every generation's message goes out.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/logger/logger.h"
#include "events/fso/watcher/watcher.h"
#include "events/watcher.h"
#include "model/config/config.h"

namespace zendrels::events::fso {

// Sends one event to the agent over a fresh connection and logs the outcome; `cfg`
// supplies the agent's data path. Must not refer to anything that ends with the
// generation: the cold-start timer may call it after the generation is gone.
using Deliver =
    std::function<void(const config::Config& cfg, const std::string& eventType,
                       const std::string& data, const std::string& brokerPath,
                       const std::vector<std::string>& pluginPaths, const std::string& tag)>;

// Registers a step with the hourly re-initialisation.
using ReinitRegistrar = std::function<void(std::function<void()>)>;

// Makes the process-wide differ and registers its hourly re-initialisation.
void InitProcessWide(const ReinitRegistrar& registerStep);

// The file-system part of one generation. `cfg` is the configuration the generation was
// started with (its events, and the fallback when the holder is empty). The tasks it
// starts end when `token` fires; they are appended to `tasks`, whose owner joins them.
void startFSO(std::stop_token token, const std::string& tag, const config::ConfigPtr& cfg,
              Deliver deliver, std::vector<std::jthread>& tasks);

// Delivers what the watch pipeline queues until the token fires; then closes the queue.
void listenFSOEvents(std::stop_token token, EventChannel& queue, const std::string& tag,
                     const config::ConfigPtr& cfg, const Deliver& deliver);

// Builds the per-generation record and starts its tasks; returns at once. With `live` the
// watcher is set up and walks the configured trees on its start task.
void Watch(std::stop_token token, const std::vector<config::Event>& events,
           const std::shared_ptr<EventChannel>& out, const std::string& tag,
           std::vector<std::jthread>& tasks, bool live = false);

// The key a configured path is filed under: one %NAME% reference expanded (when the
// variable is set and not empty), trailing slashes removed.
std::string normalize(const std::string& path);

// The polling interval of the current configuration.
std::chrono::milliseconds getInterval();

// The per-generation state of the watch pipeline.
class fso {
 public:
  explicit fso(bool live = false);
  fso(const fso&) = delete;
  fso& operator=(const fso&) = delete;

  // Files a private copy of each event under its normalized path; a later event with the
  // same key replaces an earlier one.
  void add(const std::vector<config::Event>& events);

  // The event filed under the path, or else the one whose key shares the most path
  // components position by position; none when no key shares any.
  std::optional<config::Event> getEvent(const std::string& path) const;

  // The event for the path as metadata; "no event by path <path>" when there is none.
  Result<EventMetadata> getMeta(const std::string& path, const std::string& tag) const;

  // Serves the watcher's change and error queues until the token fires, then closes the
  // watcher and drops the filed events.
  void handle(std::stop_token token, EventChannel& out, const std::string& tag);

  // Sends the path's metadata once more after one polling interval, unless the token
  // fires first.
  void subscribe(std::stop_token token, const std::string& path, EventChannel& out,
                 const std::string& tag) const;

  ::zendrels::events::fso::watcher::Watcher& Watcher() { return *watcher; }
  std::size_t Filed() const;
  // The filed keys, in key order.
  std::vector<std::string> Keys() const;

 private:
  void queueMeta(std::stop_token token, const std::string& path, EventChannel& out,
                 const std::string& tag) const;

  std::unique_ptr<::zendrels::events::fso::watcher::Watcher> watcher;
  mutable std::mutex mu;
  std::map<std::string, config::Event> eventByPath;
  logger::LogPtr log;
};

}  // namespace zendrels::events::fso
