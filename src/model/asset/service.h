#pragma once
// One system service as the agent's asset inventory knows it, and the collection record
// that carries services to the agent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/record.h"
#include "common/base/time.h"

namespace zendrels::asset {

struct Service {
  std::string Name;  // unit name with its ".service" suffix, or the upstart job
  std::string DisplayName;
  std::string ExecutablePath;
  std::string StartupType;
  bool IsNewService = false;
  std::string ServiceStatus;  // "running", "stopped", the manager's word, or "DELETE"
  std::string LogOnAs;
  bool StopEnableAction = false;
  bool DelayedAutoStart = false;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint64_t WinServiceType = 0;

  // Every member counts: a change of any one is a change of the service.
  bool operator==(const Service& other) const;
};

// Service name -> service.
using ServiceSnapshot = std::map<std::string, Service>;

// ServiceStatus of a service that has gone away.
inline constexpr std::string_view kServiceDeleted = "DELETE";

// The agent's asset collection, with the members a service event fills or must still
// write (the two lists this plugin never fills are written as null).
struct AssetCollection {
  Time CreateTimeUTC;
  Time AgentInstalledUTC;
  std::string CreatedBy;
  std::string FriendlyName;
  std::optional<std::vector<std::string>> RolesFeatures;
  std::vector<Service> Services;
  std::string GatewayStatus;
  std::string VirtualType;
  std::optional<std::vector<std::string>> References;
};

inline constexpr std::string_view kCreatedByPlugin = "/agent/plugin/zendrels";

}  // namespace zendrels::asset

namespace zendrels {

template <>
struct Record<asset::Service> {
  using T = asset::Service;
  static constexpr std::string_view name = "Service";
  static constexpr auto fields = std::make_tuple(
      Field("Name", &T::Name, "serviceName", kOmitEmpty),
      Field("DisplayName", &T::DisplayName, "displayName", kOmitEmpty),
      Field("ExecutablePath", &T::ExecutablePath, "executablePath", kOmitEmpty),
      Field("StartupType", &T::StartupType, "startupType", kOmitEmpty),
      Field("IsNewService", &T::IsNewService, "isNewService"),
      Field("ServiceStatus", &T::ServiceStatus, "serviceStatus", kOmitEmpty),
      Field("LogOnAs", &T::LogOnAs, "logOnAs", kOmitEmpty),
      Field("StopEnableAction", &T::StopEnableAction, "stopEnableAction"),
      Field("DelayedAutoStart", &T::DelayedAutoStart, "delayedAutoStart"),
      Field("Win32ExitCode", &T::Win32ExitCode, "win32ExitCode"),
      Field("ServiceSpecificExitCode", &T::ServiceSpecificExitCode, "serviceSpecificExitCode"),
      Field("WinServiceType", &T::WinServiceType, "winServiceType"));
};

template <>
struct Record<asset::AssetCollection> {
  using T = asset::AssetCollection;
  static constexpr std::string_view name = "AssetCollection";
  static constexpr auto fields =
      std::make_tuple(Field("CreateTimeUTC", &T::CreateTimeUTC, "createTimeUTC"),
                      Field("AgentInstalledUTC", &T::AgentInstalledUTC, "agentInstalledUTC"),
                      Field("CreatedBy", &T::CreatedBy, "createdBy"),
                      Field("FriendlyName", &T::FriendlyName, "friendlyName"),
                      Field("RolesFeatures", &T::RolesFeatures, "rolesFeatures"),
                      Field("Services", &T::Services, "services"),
                      Field("GatewayStatus", &T::GatewayStatus, "gatewayStatus"),
                      Field("VirtualType", &T::VirtualType, "virtualType"),
                      Field("References", &T::References, "references"));
};

}  // namespace zendrels
