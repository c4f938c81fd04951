/*
 * Narrows process tables down to what a watcher reports and turns such a list into one queued
 * event. The comparison indexes both tables by process id and walks the two indexes side by side;
 * publishing encodes the list to text first and only then waits on the queue. Nothing is kept
 * between calls, so the caller holds the earlier table.
 */
#include "events/process/util.h"

#include <exception>

#include "common/logger/logger.h"

namespace zendrels::events::process {

using performance::PerformanceProcess;

ProcessList FilterProcessesToMonitor(const ProcessList& list, const NameSet& names) {
  ProcessList out;
  if (names.empty()) return out;
  // One pass with a set lookup instead of names times processes.
  for (const auto& p : list) {
    if (names.contains(p.Name)) out.push_back(p);
  }
  return out;
}

std::map<std::int32_t, PerformanceProcess> ConvertProcessListToMap(const ProcessList& list) {
  std::map<std::int32_t, PerformanceProcess> out;
  // insert would keep the first of two records with one id; this keeps the later.
  for (const auto& p : list) out.insert_or_assign(p.ProcessID, p);
  return out;
}

ProcessList DiffLastAndCurrentSnapshot(const ProcessList& last, const ProcessList& current) {
  const auto lastMap = ConvertProcessListToMap(last);
  const auto currentMap = ConvertProcessListToMap(current);
  ProcessList stopped;
  ProcessList started;
  ProcessList changed;
  // Both maps are ordered by id: one merge walk finds all three groups.
  auto l = lastMap.begin();
  auto c = currentMap.begin();
  while (l != lastMap.end() || c != currentMap.end()) {
    // The smaller id goes first, and the end tests come before any read through an iterator. With
    // ids 1, 3 before and 3, 4 now, 1 is stopped, 3 is compared and 4 is started.
    if (c == currentMap.end() || (l != lastMap.end() && l->first < c->first)) {
      PerformanceProcess p = l->second;
      p.Status = performance::kStatusTerminated;
      stopped.push_back(std::move(p));
      ++l;
    } else if (l == lastMap.end() || c->first < l->first) {
      started.push_back(c->second);
      ++c;
    } else {
      if (l->second.Status != c->second.Status) changed.push_back(c->second);
      ++l;
      ++c;
    }
  }
  // stopped doubles as the result, so the groups must be appended in this order.
  stopped.insert(stopped.end(), std::make_move_iterator(started.begin()),
                 std::make_move_iterator(started.end()));
  stopped.insert(stopped.end(), std::make_move_iterator(changed.begin()),
                 std::make_move_iterator(changed.end()));
  return stopped;
}

namespace {

std::string EncodeOrEmpty(const ProcessList& list, const std::string& tag) {
  try {
    return performance::EncodeProcessList(list);
  } catch (const std::exception& e) {
    // The event still goes out, with an empty body: the agent learns that something
    // happened even if it cannot tell what.
    logger::Get()->Error(tag, "Process error", "Marshaling to Json failed with %v", e.what());
    return std::string();
  }
}

}  // namespace

bool PublishEventData(const ProcessList& list, EventChannel& out, const std::string& eventType,
                      const std::string& tag, std::stop_token token) {
  return Publish(out, EventMetadata{eventType, EncodeOrEmpty(list, tag), std::string()},
                 std::move(token));
}

bool PublishEventData(ProcessList&& list, EventChannel& out, const std::string& eventType,
                      const std::string& tag, std::stop_token token) {
  std::string body = EncodeOrEmpty(list, tag);
  // clear would keep the vector's storage; swapping with a temporary frees it at the end of this
  // statement.
  ProcessList().swap(list);
  return Publish(out, EventMetadata{eventType, std::move(body), std::string()}, std::move(token));
}

}  // namespace zendrels::events::process
