#pragma once
// The watcher contract. Every event source runs as a task of its own, counts itself on
// the generation's wait counter, puts EventMetadata records on its output queue (a
// rendezvous: each put waits for the delivery task) and ends when the token fires.

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>

#include "common/base/errors.h"
#include "common/base/record.h"
#include "common/sync/sync.h"
#include "events/machine.h"
#include "model/config/config.h"

namespace zendrels::events {

struct EventMetadata {
  std::string EventType;
  std::string EventDataBytes;
  std::string TxnID;
};

using EventChannel = Channel<EventMetadata>;

// The registry source; nothing on this platform provides one, it is only handed on.
class RegistryFetcher;

// What a watcher task is given. The task wrapper of LinuxEventWatcher::Watch holds the
// task's share of the wait counter (taken before the task starts, released after the
// watcher function returns or throws), so watcher functions do not touch `wg` themselves.
struct WatchArgs {
  std::stop_token token;
  EventChannel& out;
  WaitGroup& wg;
  config::Event event;
  config::ConfigPtr cfg;
  std::string txnID;
  // The machine to look at: the generation's, or a test's own.
  std::shared_ptr<const Machine> machine = RealMachine();
};

using WatcherFunc = void (*)(WatchArgs& args);

// The watcher function for an event type; nullptr for the types this platform cannot watch.
WatcherFunc WatcherFor(const std::string& type);

// Puts one record, giving up when the token fires so that a stopping generation never
// waits on a delivery task that has already left. True when the record was taken.
inline bool Publish(EventChannel& out, EventMetadata md, std::stop_token token) {
  return out.Put(std::move(md), std::move(token)) == ChanStatus::kOk;
}

class EventWatcher {
 public:
  virtual ~EventWatcher() = default;
  virtual EventChannel& GetEventListener() = 0;
  virtual Result<std::string> RunWMIQuery(const std::string& query) = 0;
  virtual void SubscribeForMissedKeys(std::stop_token token, WaitGroup& wg,
                                      const config::Event& event, RegistryFetcher* registry,
                                      const std::string& tag) = 0;
  virtual Err Watch(std::stop_token token, const config::Event& event, WaitGroup& wg,
                    RegistryFetcher* registry, const std::string& tag) = 0;
};

class LinuxEventWatcher final : public EventWatcher {
 public:
  explicit LinuxEventWatcher(config::ConfigPtr cfg) : Cfg(std::move(cfg)) {}
  LinuxEventWatcher(config::ConfigPtr cfg, std::shared_ptr<const Machine> machine)
      : Cfg(std::move(cfg)), machine_(std::move(machine)) {}
  ~LinuxEventWatcher() override;  // joins the watcher task

  EventChannel& GetEventListener() override { return EventChannel_; }
  Result<std::string> RunWMIQuery(const std::string& query) override;
  void SubscribeForMissedKeys(std::stop_token token, WaitGroup& wg, const config::Event& event,
                              RegistryFetcher* registry, const std::string& tag) override;
  Err Watch(std::stop_token token, const config::Event& event, WaitGroup& wg,
            RegistryFetcher* registry, const std::string& tag) override;
  Err CloseWatcher() { return nullptr; }

 private:
  EventChannel EventChannel_{0};
  Channel<bool> doneCh{0};
  config::ConfigPtr Cfg;
  // The machine its watcher looks at; unset: this process's own.
  std::shared_ptr<const Machine> machine_;
  std::jthread task_;
};

}  // namespace zendrels::events

namespace zendrels {
template <>
struct Record<events::EventMetadata> {
  static constexpr std::string_view name = "EventMetadata";
  static constexpr auto fields =
      std::make_tuple(Field("EventType", &events::EventMetadata::EventType),
                      Field("EventDataBytes", &events::EventMetadata::EventDataBytes),
                      Field("TxnID", &events::EventMetadata::TxnID));
};
}  // namespace zendrels
