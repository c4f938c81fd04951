#pragma once
// The plugin configuration: one JSON file plus include files of event lists. A load
// builds a fresh record; the holder swaps it in whole, so readers never see a record
// change under them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/errors.h"
#include "common/base/record.h"
#include "common/logger/logger.h"

namespace zendrels::config {

struct PluginPath {
  std::string Shutdown;
  std::string WMI;
  std::string ReloadConfig;
  // Opt-in: the path of the status route (how the plugin and its watchers are doing);
  // empty: no such route.
  std::string Status;
};

struct AgentPath {
  std::string Data;
};

struct WMI {
  std::string EventType;
  std::string Class;
  std::string TargetInstance;
  std::string Condition;
  // Whole seconds. Zero is also what the record holds when no interval was set, so an explicit 0
  // cannot be told from a missing one.
  std::int64_t PollingIntervalInSec = 0;
  std::string Namespace;
};

struct API {
  std::string Path;
  std::vector<std::string> ValueNames;
  std::string NotificationType;
  // An integer rather than a bool, so values other than 0 and 1 can be held.
  std::int64_t WatchForChild = 0;
  std::int64_t PollingIntervalInSec = 0;
  std::int64_t SendFullSnapshotInSeconds = 0;
  // Config has a member of this name too, as it has for ThresholdFreqServiceInMultiples. They are
  // separate values, and nothing in these types copies one to the other.
  std::int64_t ThresholdServiceInSec = 0;
  std::int64_t ThresholdDelayedServiceInSec = 0;
  std::int64_t ThresholdFreqServiceInMultiples = 0;
  std::vector<std::string> DiscardServices;
  std::vector<std::string> AlertServices;
  std::vector<std::string> DelayedServices;
};

// WMI and API are held by value, so an event that sets only one still carries the other with empty
// strings and zeros; there is no null to test for. Their types are written with the full namespace
// because each member has the same name as its type and would otherwise change what that name
// means inside the struct.
struct Event {
  std::string Name;
  std::vector<std::string> PluginPaths;
  std::string BrokerPath;
  std::string Type;
  ::zendrels::config::WMI WMI;
  ::zendrels::config::API API;
  bool SendSnapShotOnStartUp = false;
  std::int64_t DelayInSecToSendEvent = 0;
};

struct Config {
  ::zendrels::config::PluginPath PluginPath;
  ::zendrels::config::AgentPath AgentPath;
  ::zendrels::logger::LogLevel LogLevel;
  std::int64_t MaxLogFileSizeInMB = 0;
  std::int64_t OldLogFileToKeep = 0;
  std::int64_t ThresholdServiceInSec = 0;
  std::int64_t ThresholdFreqServiceInMultiples = 0;
  std::string ShutdownTimeout;
  std::vector<Event> Events;
  std::int64_t FilesystemColdstartDelaySec = 0;
  std::int64_t RegistryColdstartDelaySec = 0;
  std::string RegistryPluginAPIpath;
  std::int64_t MissedKeysPollIntervalMilSec = 0;
  std::int64_t ColdStartPartLen = 0;
  std::string FilesystemPluginAPIpath;
  std::int64_t FilesystemPollingIntervalMilSec = 0;
  std::vector<std::string> Includes;
  bool EnableSecDescOnNamedPipe = false;
  std::int64_t ServiceLimit = 0;
  std::int64_t SnapshotDiffThreshold = 0;
  std::int64_t MaxRetryAttempt = 0;
  bool EnablePluginDataPersist = false;
  bool PerformPluginSync = false;
  // Opt-in: a live file-system watcher instead of the inert one.
  bool FilesystemWatchEnabled = false;
  // Opt-in: the process watcher also takes starts and ends from the kernel as they happen.
  bool ProcessEventsRealtime = false;
  // How long the connector's reports gather before they go to the agent as one event, in
  // ms; absent means kProcessEventsWindowMilSecDefault, 0 or less no gathering.
  std::optional<std::int64_t> ProcessEventsWindowMilSec;
  // Opt-in: the service watcher also takes changes from systemd's bus as they happen.
  bool ServiceEventsRealtime = false;
  // Opt-in: a folder where events the agent could not take wait for it; empty drops them.
  std::string EventSpoolDir;
  // Bound of that folder's spool in MB, kEventSpoolMaxMBLeast..kEventSpoolMaxMBMost; absent
  // means kEventSpoolMaxMBDefault.
  std::optional<std::int64_t> EventSpoolMaxMB;
  // Opt-in: the folder where the host's root is mounted (the plugin in a container that
  // reports the host); empty or "/": this machine's own tree.
  std::string HostRoot;
};

inline constexpr std::int64_t kProcessEventsWindowMilSecDefault = 50;
// Any new default has to stay within the two bounds below, as 1 <= 64 <= 1048576 does now.
inline constexpr std::int64_t kEventSpoolMaxMBDefault = 64;
inline constexpr std::int64_t kEventSpoolMaxMBLeast = 1;
// The shift is done on a 64-bit one. The bound is 1048576 MB; at 2^20 bytes each that is 2^40
// bytes, so a conversion to bytes overflows 32 bits but fits int64.
inline constexpr std::int64_t kEventSpoolMaxMBMost = std::int64_t{1} << 20;  // 1 TiB

using ConfigPtr = std::shared_ptr<const Config>;

// The holder of the current configuration; empty until the first successful load.
class SConfig {
 public:
  // Gives null before the first successful load, so check before dereferencing. The caller shares
  // ownership: a pointer kept across a reload keeps the old record alive and goes on showing the
  // old values, so call Get again to see new ones.
  ConfigPtr Get() const;
  // The record must be finished before it is passed in. Readers hold it without a lock, so a write
  // through some leftover non-const pointer would be a data race.
  void ReplaceConfig(ConfigPtr config);

 private:
  // Locking a std::mutex is not a const operation, so mutable is what lets a const method such as
  // Get lock it.
  mutable std::mutex m;
  ConfigPtr Config;
};

// The process's one holder.
SConfig& Holder();

// Remembers path for reloads (also when the load fails), loads it and, on success,
// makes the result current.
Result<ConfigPtr> LoadConfig(const std::string& path, std::string_view tag);
// Loads the remembered path again; a failure leaves the current record in place.
Result<ConfigPtr> ReloadConfig(std::string_view tag);
// The path LoadConfig remembered.
std::string ConfigPath();

// Exposed for tests: the whole load of one file, without touching the holder.
Result<Config> readConfigFromJSON(const std::string& path, std::string_view tag);

}  // namespace zendrels::config

namespace zendrels {

template <>
struct Record<config::PluginPath> {
  static constexpr std::string_view name = "PluginPath";
  static constexpr auto fields = std::make_tuple(
      Field("Shutdown", &config::PluginPath::Shutdown, "shutdown"),
      Field("WMI", &config::PluginPath::WMI, "wmi"),
      Field("ReloadConfig", &config::PluginPath::ReloadConfig, "reloadConfig"),
      Field("Status", &config::PluginPath::Status, "status", kOmitEmpty | kOmitEmptyInText));
};

template <>
struct Record<config::AgentPath> {
  static constexpr std::string_view name = "AgentPath";
  static constexpr auto fields = std::make_tuple(Field("Data", &config::AgentPath::Data, "data"));
};

template <>
struct Record<config::WMI> {
  static constexpr std::string_view name = "WMI";
  static constexpr auto fields = std::make_tuple(
      Field("EventType", &config::WMI::EventType, "eventType"),
      Field("Class", &config::WMI::Class, "class"),
      Field("TargetInstance", &config::WMI::TargetInstance, "targetInstance"),
      Field("Condition", &config::WMI::Condition, "condition"),
      Field("PollingIntervalInSec", &config::WMI::PollingIntervalInSec, "pollingIntervalInSec"),
      Field("Namespace", &config::WMI::Namespace, "namespace"));
};

template <>
struct Record<config::API> {
  static constexpr std::string_view name = "API";
  static constexpr auto fields = std::make_tuple(
      Field("Path", &config::API::Path, "path"),
      Field("ValueNames", &config::API::ValueNames, "valueNames"),
      Field("NotificationType", &config::API::NotificationType, "notificationType"),
      Field("WatchForChild", &config::API::WatchForChild, "watchForChild"),
      Field("PollingIntervalInSec", &config::API::PollingIntervalInSec, "pollingIntervalInSec"),
      Field("SendFullSnapshotInSeconds", &config::API::SendFullSnapshotInSeconds,
            "sendFullSnapshotInSeconds"),
      Field("ThresholdServiceInSec", &config::API::ThresholdServiceInSec, "thresholdServiceInSec"),
      Field("ThresholdDelayedServiceInSec", &config::API::ThresholdDelayedServiceInSec,
            "thresholdDelayedServiceInSec"),
      Field("ThresholdFreqServiceInMultiples", &config::API::ThresholdFreqServiceInMultiples,
            "thresholdFreqServiceInMultiples"),
      Field("DiscardServices", &config::API::DiscardServices, "discardServices"),
      Field("AlertServices", &config::API::AlertServices, "alertServices"),
      Field("DelayedServices", &config::API::DelayedServices, "delayedServices"));
};

template <>
struct Record<config::Event> {
  static constexpr std::string_view name = "Event";
  // The wmi and api entries are records themselves, so they rely on the Record tables for those
  // types above.
  static constexpr auto fields = std::make_tuple(
      Field("Name", &config::Event::Name, "name"),
      Field("PluginPaths", &config::Event::PluginPaths, "pluginPaths"),
      Field("BrokerPath", &config::Event::BrokerPath, "brokerPath"),
      Field("Type", &config::Event::Type, "type"), Field("WMI", &config::Event::WMI, "wmi"),
      Field("API", &config::Event::API, "api"),
      Field("SendSnapShotOnStartUp", &config::Event::SendSnapShotOnStartUp,
            "sendSnapShotOnStartUp"),
      Field("DelayInSecToSendEvent", &config::Event::DelayInSecToSendEvent,
            "delayInSecToSendEvent"));
};

template <>
struct Record<config::Config> {
  static constexpr std::string_view name = "Config";
  using C = config::Config;
  static constexpr auto fields = std::make_tuple(
      Field("PluginPath", &C::PluginPath, "pluginPath"),
      Field("AgentPath", &C::AgentPath, "agentPath"), Field("LogLevel", &C::LogLevel, "logLevel"),
      Field("MaxLogFileSizeInMB", &C::MaxLogFileSizeInMB, "maxLogFileSizeInMB"),
      Field("OldLogFileToKeep", &C::OldLogFileToKeep, "oldLogFileToKeep"),
      Field("ThresholdServiceInSec", &C::ThresholdServiceInSec, "thresholdServiceInSec"),
      Field("ThresholdFreqServiceInMultiples", &C::ThresholdFreqServiceInMultiples,
            "thresholdFreqServiceInMultiples"),
      Field("ShutdownTimeout", &C::ShutdownTimeout, "shutdownTimeout"),
      Field("Events", &C::Events, "events"),
      Field("FilesystemColdstartDelaySec", &C::FilesystemColdstartDelaySec,
            "filesystemColdstartDelaySec"),
      Field("RegistryColdstartDelaySec", &C::RegistryColdstartDelaySec,
            "registryColdstartDelaySec"),
      Field("RegistryPluginAPIpath", &C::RegistryPluginAPIpath, "registryPluginAPIpath"),
      Field("MissedKeysPollIntervalMilSec", &C::MissedKeysPollIntervalMilSec,
            "missedKeysPollIntervalMilSec"),
      Field("ColdStartPartLen", &C::ColdStartPartLen, "coldStartPartLen"),
      Field("FilesystemPluginAPIpath", &C::FilesystemPluginAPIpath, "filesystemPluginAPIpath"),
      Field("FilesystemPollingIntervalMilSec", &C::FilesystemPollingIntervalMilSec,
            "filesystemPollingIntervalMilSec"),
      Field("Includes", &C::Includes, "includes"),
      Field("EnableSecDescOnNamedPipe", &C::EnableSecDescOnNamedPipe, "EnableSecDescOnNamedPipe"),
      Field("ServiceLimit", &C::ServiceLimit, "serviceLimit"),
      Field("SnapshotDiffThreshold", &C::SnapshotDiffThreshold, "snapshotDiffThreshold"),
      Field("MaxRetryAttempt", &C::MaxRetryAttempt, "maxRetryAttempt"),
      Field("EnablePluginDataPersist", &C::EnablePluginDataPersist, "enablePluginDataPersist"),
      Field("PerformPluginSync", &C::PerformPluginSync, "performPluginSync"),
      Field("FilesystemWatchEnabled", &C::FilesystemWatchEnabled, "filesystemWatchEnabled",
            kOmitEmpty | kOmitEmptyInText),
      Field("ProcessEventsRealtime", &C::ProcessEventsRealtime, "processEventsRealtime",
            kOmitEmpty | kOmitEmptyInText),
      Field("ProcessEventsWindowMilSec", &C::ProcessEventsWindowMilSec, "processEventsWindowMilSec",
            kOmitEmpty | kOmitEmptyInText),
      Field("ServiceEventsRealtime", &C::ServiceEventsRealtime, "serviceEventsRealtime",
            kOmitEmpty | kOmitEmptyInText),
      Field("EventSpoolDir", &C::EventSpoolDir, "eventSpoolDir", kOmitEmpty | kOmitEmptyInText),
      Field("EventSpoolMaxMB", &C::EventSpoolMaxMB, "eventSpoolMaxMB",
            kOmitEmpty | kOmitEmptyInText),
      Field("HostRoot", &C::HostRoot, "hostRoot", kOmitEmpty | kOmitEmptyInText));
};

}  // namespace zendrels
