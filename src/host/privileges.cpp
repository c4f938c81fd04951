/*
 * Works out which configured watchers will see only part of the host and logs a warning for each.
 * WarnWhatWatchersMiss has ProbeSight examine the process once, WhatIsMissing turn that result and
 * the configuration into phrases for each event, and then joins the phrases into one line. The
 * probe only looks and changes nothing, so the answer holds for the moment it was made.
 */
#include "host/privileges.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/base/unique_fd.h"
#include "events/machine.h"

namespace zendrels::host {
namespace {

constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
constexpr std::string_view kUnixPath = "unix:path=";

// Each element holds 32 capabilities: number 19 is bit 19 of data[0], number 38 would be bit 6 of
// data[1].
bool Effective(const __user_cap_data_struct (&data)[2], int cap) {
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

Sight ProbeSight(const std::string& configPath, const std::string& busAddress) {
  Sight s;
  // Version 3 of the interface fills two data elements, hence the array of 2; pid 0 means the
  // caller itself.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // When the call fails, both flags keep their default of true, so a failed probe raises no
  // warning.
  if (::syscall(SYS_capget, &header, data) == 0) {
    s.ptrace = Effective(data, CAP_SYS_PTRACE);
    s.netAdmin = Effective(data, CAP_NET_ADMIN);
  }
  // With hidepid=2 another user's process has no folder for us, with hidepid=1 a folder
  // we cannot read; without it /proc/1/status is readable by all.
  if (::getpid() != 1) {
    struct stat st {};
    if (::stat("/proc/1", &st) != 0) {
      // Other stat errors say nothing about hidepid and leave the flag false. So does a process 1
      // running under our own user, which would be visible either way.
      s.procHidden = errno == ENOENT;
    } else if (st.st_uid != ::geteuid()) {
      UniqueFd fd(::open("/proc/1/status", O_RDONLY | O_CLOEXEC));
      // errno counts only after a failed open, so validity is tested first; running out of
      // descriptors, for instance, is not mistaken for hidepid.
      s.procHidden = !fd.valid() && (errno == EACCES || errno == EPERM);
    }
  }
  // Only a plain socket path is looked at here; any other address is the bus client's to try.
  if (busAddress.starts_with(kUnixPath) && busAddress.find(',') == std::string::npos) {
    // A comma starts further address options, as in unix:path=/a,guid=1, and the rest of the
    // string would then not be a path. Addresses not looked at keep the default of reachable.
    s.busReachable = ::access(busAddress.c_str() + kUnixPath.size(), R_OK | W_OK) == 0;
  }
  // A bare file name has an empty parent path, which stands for the current folder.
  const std::filesystem::path dir = std::filesystem::path(configPath).parent_path();
  s.snapshotDirWritable = ::access(dir.empty() ? "." : dir.c_str(), W_OK) == 0;
  return s;
}

std::vector<std::string> WhatIsMissing(const config::Event& event, const config::Config& cfg,
                                       const Sight& sight) {
  std::vector<std::string> missing;
  if (event.Type == "process") {
    if (!sight.ptrace) {
      missing.push_back(
          "CAP_SYS_PTRACE (or root): the executable path of other users' processes stays empty");
    }
    if (sight.procHidden) {
      missing.push_back("/proc is mounted with hidepid: other users' processes are not seen");
    }
    // The capability matters only where the connector would be used: with real-time off or no
    // alert services the watcher polls anyway and nothing is missing.
    if (cfg.ProcessEventsRealtime && !event.API.AlertServices.empty() && !sight.netAdmin) {
      missing.push_back(
          "CAP_NET_ADMIN for the kernel's process connector: starts and ends come from the "
          "poll alone");
    }
  } else if (event.Type == "service") {
    if (!sight.snapshotDirWritable) {
      missing.push_back(
          "write access to the configuration's folder: the service snapshot cannot be kept");
    }
    if (cfg.ServiceEventsRealtime && !sight.busReachable) {
      std::string bus = "the system bus (";
      bus += kSystemBusSocket;
      bus += "): the watcher polls instead";
      missing.push_back(std::move(bus));
    }
  }
  return missing;
}

void WarnWhatWatchersMiss(const config::Config& cfg, const std::string& configPath,
                          logger::Log& log, std::string_view tag) {
  const Sight sight = ProbeSight(configPath, events::MachineAt(cfg.HostRoot)->systemBusAddress);
  for (const auto& event : cfg.Events) {
    const auto missing = WhatIsMissing(event, cfg, sight);
    if (missing.empty()) continue;
    std::string text;
    // The parentheses keep m in both branches; without them the first phrase would be lost. Two
    // phrases a and b become "a; b".
    for (const auto& m : missing) text += (text.empty() ? "" : "; ") + m;
    log.Warn(tag, "Watcher %s (%s) sees less than the whole host, it lacks %s", event.Name,
             event.Type, text);
  }
}

}  // namespace zendrels::host
