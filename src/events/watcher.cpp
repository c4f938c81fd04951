#include "events/watcher.h"

#include "common/logger/logger.h"

namespace zendrels::events {

LinuxEventWatcher::~LinuxEventWatcher() = default;

Result<std::string> LinuxEventWatcher::RunWMIQuery(const std::string& /*query*/) {
  return std::string();  // no WMI on this platform: an empty result, no error
}

void LinuxEventWatcher::SubscribeForMissedKeys(std::stop_token, WaitGroup&, const config::Event&,
                                               RegistryFetcher*, const std::string&) {}

Err LinuxEventWatcher::Watch(std::stop_token /*token*/, const config::Event& event,
                             WaitGroup& /*wg*/, RegistryFetcher* /*registry*/,
                             const std::string& tag) {
  Err err = Errorf("unsupported event type: %s, event: %v", event.Type, event);
  logger::Get()->Error(tag, "Unable to fetch Data", "%s", err->Error());
  return err;
}

}  // namespace zendrels::events
