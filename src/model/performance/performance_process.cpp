#include "model/performance/performance_process.h"

#include "common/json/json.h"

namespace zendrels::performance {

std::string EncodeProcessList(const std::vector<PerformanceProcess>& list) {
  std::string out;
  // A full table runs to a few hundred bytes a process; one allocation up front.
  out.reserve(64 + list.size() * 420);
  json::Append(out, list);
  return out;
}

}  // namespace zendrels::performance
