#include "events/watcher.h"

#include "common/base/exception.h"
#include "common/logger/logger.h"
#include "events/disk/disk.h"
#include "events/process/process.h"
#include "events/service/service_watcher.h"
#include "events/software/software.h"

namespace zendrels::events {

// task_ is the last member, so it is destroyed first and joins while EventChannel_ still exists.
// The watcher function sees only the token given to Watch, not the jthread's own stop request.
LinuxEventWatcher::~LinuxEventWatcher() = default;

Result<std::string> LinuxEventWatcher::RunWMIQuery(const std::string& /*query*/) {
  return std::string();  // no WMI on this platform: an empty result, no error
}

void LinuxEventWatcher::SubscribeForMissedKeys(std::stop_token, WaitGroup&, const config::Event&,
                                               RegistryFetcher*, const std::string&) {}

WatcherFunc WatcherFor(const std::string& type) {
  struct Entry {
    const char* type;
    WatcherFunc fn;
  };
  // One line per event source this platform watches.
  static const Entry kTable[] = {
      {"", nullptr},
      {"service", &service::ListenSVCEvents},
      {"process", &process::ListenProcessEvents},
      {"linuxInstalledSoftware", &software::ListenInstalledSoftwareEvents},
      {"disk", &disk::ListenDiskEvents},
  };
  for (const auto& e : kTable) {
    // The null check passes over the empty entry, so an empty type gives nullptr too.
    if (e.fn != nullptr && type == e.type) return e.fn;
  }
  return nullptr;
}

Err LinuxEventWatcher::Watch(std::stop_token token, const config::Event& event, WaitGroup& wg,
                             RegistryFetcher* /*registry*/, const std::string& tag) {
  WatcherFunc fn = WatcherFor(event.Type);
  if (fn == nullptr) {
    Err err = Errorf("unsupported event type: %s, event: %v", event.Type, event);
    logger::Get()->Error(tag, "Unable to fetch Data", "%s", err->Error());
    return err;
  }
  // Counted before the task exists, so that a reload cannot miss it; given back when the
  // task cannot start.
  wg.Add(1);
  auto machine = machine_ != nullptr ? machine_ : RealMachine();
  auto started = StartThread([fn, args = WatchArgs{token, EventChannel_, wg, event, Cfg, tag,
                                                   std::move(machine)}]() mutable {
    struct Release {
      WaitGroup& wg;
      ~Release() { wg.Done(); }
    } release{args.wg};
    try {
      fn(args);
    } catch (const std::exception& e) {
      // Watchers guard themselves; this only keeps a stray failure from ending the process.
      logger::Get()->Error(args.txnID, "Process error", "watcher failed: %s\n%s", e.what(),
                           exception::CurrentStack());
    } catch (...) {
      logger::Get()->Error(args.txnID, "Process error", "watcher failed\n%s",
                           exception::CurrentStack());
    }
  });
  if (!started) {
    wg.Done();
    Err err = Errorf("watcher for event type %s not started: %v", event.Type, started.err);
    logger::Get()->Error(tag, "Process error", "%s", err->Error());
    return err;
  }
  task_ = std::move(started.value);
  return nullptr;
}

}  // namespace zendrels::events
