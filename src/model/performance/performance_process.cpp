#include "model/performance/performance_process.h"

#include "common/json/json.h"

namespace zendrels::performance {

namespace {

// The most one record's JSON takes beside its texts: the member names and punctuation
// (about 330 bytes), a point in time, the float and the integers at their widest.
constexpr std::size_t kRecordFixedBound = 640;
// A text byte is written as at most six (an escape \uXXXX).
constexpr std::size_t kEscapedByteBound = 6;

}  // namespace

std::string EncodeProcessList(const std::vector<PerformanceProcess>& list) {
  // Room for the worst case up front, so the text is never moved to a larger buffer while
  // it grows (a full table would then be held twice). Pages of the room that are never
  // written are never made resident.
  std::size_t bound = 2;
  for (const auto& p : list) {
    bound += kRecordFixedBound +
             kEscapedByteBound * (p.CreatedBy.size() + p.Name.size() + p.Type.size() +
                                  p.UserName.size() + p.Status.size() + p.ModulePath.size());
  }
  std::string out;
  out.reserve(bound);
  json::Append(out, list);
  return out;
}

}  // namespace zendrels::performance
