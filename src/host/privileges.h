#pragma once
// What the watchers cannot see when the plugin runs without root's privileges. The agent
// normally starts it as root; an operator who runs it as another user (or root without
// some capabilities) gets one WARN line per watcher that sees less, naming what it lacks.

#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "model/config/config.h"

namespace zendrels::host {

// What this process may see and do, as far as the watchers care.
struct Sight {
  bool ptrace = true;               // CAP_SYS_PTRACE: other users' /proc/PID/exe
  bool netAdmin = true;             // CAP_NET_ADMIN: the kernel's process connector
  bool procHidden = false;          // /proc hides other users' processes (hidepid)
  bool busReachable = true;         // the system bus socket accepts us
  bool snapshotDirWritable = true;  // the folder of the configuration file
};

// Probes this process: its effective capabilities, /proc's view of process 1, the bus
// socket at busAddress (the machine's), the configuration's folder.
Sight ProbeSight(const std::string& configPath, const std::string& busAddress);

// What one watcher of event misses with sight, one phrase each; empty when nothing.
std::vector<std::string> WhatIsMissing(const config::Event& event, const config::Config& cfg,
                                       const Sight& sight);

// One WARN line for every configured watcher that misses something.
void WarnWhatWatchersMiss(const config::Config& cfg, const std::string& configPath,
                          logger::Log& log, std::string_view tag);

}  // namespace zendrels::host
