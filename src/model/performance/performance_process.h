#pragma once
// One process as the agent's performance data knows it. The plugin fills only the
// identity fields; the counters travel as zeros so that every member is always present.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/record.h"
#include "common/base/time.h"

namespace zendrels::performance {

// The state of a process in a report: "running" or "terminated".
using ProcessStatus = std::string;

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusTerminated = "terminated";

struct PerformanceProcess {
  Time CreateTimeUTC;
  std::string CreatedBy;
  std::int64_t Index = 0;
  std::string Name;
  std::int32_t ProcessID = 0;
  std::string Type;
  double PercentCPUUsage = 0;
  std::int64_t HandleCount = 0;
  std::int64_t ThreadCount = 0;
  std::int64_t PrivateBytes = 0;
  std::string UserName;
  std::int64_t DiskReadBytes = 0;
  std::int64_t DiskWriteBytes = 0;
  std::int64_t NetSendBytes = 0;
  std::int64_t NetReceiveBytes = 0;
  std::int64_t WorkingSetBytes = 0;
  ProcessStatus Status;
  std::string ModulePath;

  friend bool operator==(const PerformanceProcess&, const PerformanceProcess&) = default;
};

// The JSON array of the records, in list order; an empty list gives [].
std::string EncodeProcessList(const std::vector<PerformanceProcess>& list);

}  // namespace zendrels::performance

namespace zendrels {
template <>
struct Record<performance::PerformanceProcess> {
  using T = performance::PerformanceProcess;
  static constexpr std::string_view name = "PerformanceProcess";
  static constexpr auto fields = std::make_tuple(
      Field("CreateTimeUTC", &T::CreateTimeUTC, "createTimeUTC"),
      Field("CreatedBy", &T::CreatedBy, "createdBy"), Field("Index", &T::Index, "index"),
      Field("Name", &T::Name, "name"), Field("ProcessID", &T::ProcessID, "processID"),
      Field("Type", &T::Type, "type"),
      Field("PercentCPUUsage", &T::PercentCPUUsage, "percentCPUUsage"),
      Field("HandleCount", &T::HandleCount, "handleCount"),
      Field("ThreadCount", &T::ThreadCount, "threadCount"),
      Field("PrivateBytes", &T::PrivateBytes, "privateBytes"),
      Field("UserName", &T::UserName, "userName"),
      Field("DiskReadBytes", &T::DiskReadBytes, "diskReadBytes"),
      Field("DiskWriteBytes", &T::DiskWriteBytes, "diskWriteBytes"),
      Field("NetSendBytes", &T::NetSendBytes, "netSendBytes"),
      Field("NetReceiveBytes", &T::NetReceiveBytes, "netReceiveBytes"),
      Field("WorkingSetBytes", &T::WorkingSetBytes, "workingSetBytes"),
      Field("Status", &T::Status, "status"), Field("ModulePath", &T::ModulePath, "modulePath"));
};
}  // namespace zendrels
