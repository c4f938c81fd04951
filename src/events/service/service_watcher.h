#pragma once
// The service watcher: polls the service inventory, compares it with its baseline, lets
// every change settle and then reports the settled changes as one "assetService" event.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/base/time.h"
#include "events/service/settings.h"
#include "events/watcher.h"
#include "model/asset/service.h"

namespace zendrels::events::service {

using asset::AssetCollection;
using asset::Service;
using asset::ServiceSnapshot;

// The watcher task (type "service"): the settings of the machine in its arguments.
void ListenSVCEvents(events::WatchArgs& args);
// The same with settings of the caller's making (tests: fake programs, a driven clock).
void ListenSVCEvents(events::WatchArgs& args, Settings s);

// One service's not yet reported change.
struct serviceMap {
  Service lastServiceData;     // last reported; all zero until something was reported
  Service currServiceData;     // latest seen
  SteadyTime firstTimeReport;  // first unreported change; zero when nothing is pending
  SteadyTime currTimeReport;   // latest unreported change; zero when nothing is pending
};

// Service name -> its pending change.
using PendingChangeMap = std::map<std::string, serviceMap>;

// Upper-cased names of the services never to report.
using DiscardSet = std::set<std::string>;

// Names of the services found new and not reported yet. One set for the process: it
// outlives the watchers, and every access takes its lock.
class ServiceNameSet {
 public:
  void Add(const std::string& name);
  bool Contains(const std::string& name) const;
  bool Remove(const std::string& name);
  std::size_t Size() const;
  std::vector<std::string> Names() const;
  void Clear();
  // Removes every name whose upper-case form is in the set, calling fn(name) for each.
  template <class Fn>
  void RemoveDiscarded(const DiscardSet& discard, Fn&& fn);

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_;
};

// The process's one set of services found new, not a map despite its name.
ServiceNameSet& newServiceMap();

// The settings a watcher derives from its event and configuration, fallbacks applied.
struct WatcherSettings {
  std::int64_t pollingSec = 10;        // P
  std::int64_t thresholdSec = 30;      // T
  std::int64_t frequencyMultiple = 2;  // F
  std::int64_t serviceLimit = 0;       // L; 0 or less: no limit rule
  bool assetBaseline = false;
  DiscardSet discard;
};
WatcherSettings ResolveSettings(const config::Event& event, const config::Config* cfg);

std::string UpperASCII(std::string s);

// Changes from the baseline to the current inventory; the baseline becomes the current
// inventory and newly seen services enter newServiceMap().
std::vector<Service> diffServiceSnapShot(const std::string& tag, ServiceSnapshot& baseline,
                                         const ServiceSnapshot& current);
// Records the changes as pending at `now`.
void updateServiceAssetData(PendingChangeMap& pending, const std::vector<Service>& changes,
                            SteadyTime now);
void removeDiscardServicesFromNewServiceMap(const DiscardSet& discard, const std::string& tag);
// The changes due at `now`, as an asset collection created at `created`; due entries
// become idle.
AssetCollection createServiceAssetData(PendingChangeMap& pending, std::int64_t thresholdSec,
                                       std::int64_t frequencyMultiple, const DiscardSet& discard,
                                       const std::string& tag, std::int64_t serviceLimit,
                                       SteadyTime now, const Time& created);

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t WholeSecondsBetween(SteadyTime from, SteadyTime to);

template <class Fn>
void ServiceNameSet::RemoveDiscarded(const DiscardSet& discard, Fn&& fn) {
  std::lock_guard lock(mu_);
  for (auto it = names_.begin(); it != names_.end();) {
    if (discard.contains(UpperASCII(*it))) {
      fn(*it);
      it = names_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zendrels::events::service
