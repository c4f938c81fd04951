#pragma once
// Process-list helpers of the process watcher: pick the watched processes out of a
// table, compare two tables by process id, and queue a list as one event.

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "events/watcher.h"
#include "model/performance/performance_process.h"

namespace zendrels::events::process {

using ProcessList = std::vector<performance::PerformanceProcess>;
// Looked up with the reader's views of names, so a name is never copied to be tested.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The records whose Name is in the set (exact, case-sensitive), in list order.
ProcessList FilterProcessesToMonitor(const ProcessList& list, const NameSet& names);

// Process id -> record; of two records with one id the later wins.
std::map<std::int32_t, performance::PerformanceProcess> ConvertProcessListToMap(
    const ProcessList& list);

// What changed from `last` to `current`: a "terminated" copy of every record whose id is
// gone, then every record with a new id, then every record whose status changed. Within
// each group the records are in process-id order.
ProcessList DiffLastAndCurrentSnapshot(const ProcessList& last, const ProcessList& current);

// Queues the list as one event of the given type with an empty transaction id. Waits
// until the delivery task takes it; false when the token fired (or the queue closed) first.
bool PublishEventData(const ProcessList& list, EventChannel& out, const std::string& eventType,
                      const std::string& tag, std::stop_token token);
// The same for a list given up: its records are freed once encoded, before the wait, so a
// full table and its report are not both held while the agent reads it.
bool PublishEventData(ProcessList&& list, EventChannel& out, const std::string& eventType,
                      const std::string& tag, std::stop_token token);

}  // namespace zendrels::events::process
