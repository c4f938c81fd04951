#pragma once
// The registry source interface and its built-in stand-in. This platform has no registry;
// the stand-in, made once for the process at start-up, holds a fixed set of keys in memory
// and reports keys of that set that disappear or appear.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "events/reg/reg.h"
#include "events/watcher.h"
#include "model/config/config.h"

namespace zendrels::events {

class RegistryFetcher {
 public:
  virtual ~RegistryFetcher() = default;
  virtual void ListenREGEvents(std::stop_token token, EventChannel& out, WaitGroup& wg,
                               const config::Event& event, const std::string& tag) = 0;
  virtual void TryToSubscribeForPreviousMissedKeys(std::stop_token token, WaitGroup& wg,
                                                   const logger::LogPtr& log,
                                                   const config::Event& event, EventChannel& out,
                                                   const std::string& tag) = 0;
};

}  // namespace zendrels::events

namespace zendrels::events::reg {

class RegistryMock final : public RegistryFetcher {
 public:
  // `pace` is the time between two checks of the repeated checks.
  explicit RegistryMock(std::chrono::milliseconds pace = std::chrono::seconds(1));

  // Replaces the keys with the two test keys.
  void Init();
  void Add(const RegEntry& entry);
  void Delete(const RegEntry& entry);
  void ChangeKey(const RegEntry& oldEntry, const RegEntry& newEntry);

  // The entry a "registry" event watches, with the value names it names; false for any
  // other type.
  std::pair<RegEntry, bool> procceedWithRegEntry(const config::Event& event) const;

  // Until the token fires: each check reports at most one key that has left the mock
  // since the call began. The report names the event's configured key. `wg` is not used.
  void ListenREGEvents(std::stop_token token, EventChannel& out, WaitGroup& wg,
                       const config::Event& event, const std::string& tag) override;
  // The same for keys that have appeared; each report goes out on a task of its own.
  void TryToSubscribeForPreviousMissedKeys(std::stop_token token, WaitGroup& wg,
                                           const logger::LogPtr& log, const config::Event& event,
                                           EventChannel& out, const std::string& tag) override;

  // The full paths held now, in order.
  std::vector<std::string> FullPaths() const;
  // Checks made so far by the repeated checks of all callers; lets a test see that a loop
  // has taken its copy of the paths before it changes the keys.
  std::uint64_t Checks() const { return checks_.load(); }

 private:
  std::chrono::milliseconds pace_;
  std::atomic<std::uint64_t> checks_{0};
  std::map<std::string, RegEntry> regEntries;
  mutable std::mutex mu;
};

RegistryMock NewRegistryMock();

// The process's test double, made and filled with the test keys on first use.
RegistryMock& ProcessRegistryMock();

}  // namespace zendrels::events::reg
