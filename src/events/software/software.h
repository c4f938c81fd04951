#pragma once
// The installed-software watcher: lists the packages (dpkg, else rpm, plus the host
// agent's own package when the package manager does not list it) and reports that the
// set changed. The difference itself goes only to the log.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/env/env.h"
#include "events/software/query_memo.h"
#include "events/watcher.h"
#include "model/asset/installed_software.h"

namespace zendrels::events::software {

inline constexpr std::string_view kEventType = "assetLinuxInstalledSoftware";

// Where the packages come from and how long things may take. The defaults are the
// production values; tests point the programs and the package file at fakes, or hand a
// runner of their own.
struct SoftwareSettings {
  // Runs the package programs: the machine's (Machine::env).
  std::shared_ptr<Env> Runner = NewEnv();
  std::string PackageFile = "/opt/Kestova/config/agent_packages.json";
  std::string DpkgQuery = "dpkg-query";
  std::string Rpm = "rpm";
  // Run through bash; a non-empty output means dpkg already lists the host agent.
  std::string AgentListedCommand = "dpkg-query -W | grep -i Kestova";
  std::chrono::steady_clock::duration QueryTimeout = std::chrono::seconds(60);
  // The package database whose identity decides whether the query must run again
  // (dpkg's status file and journal, rpm's database folder in either of its homes), and
  // how long an answer may be reused however quiet the database is. No path that exists:
  // the query runs every cycle.
  std::vector<std::string> PackageDatabase = {"/var/lib/dpkg/status", "/var/lib/dpkg/updates",
                                              "/var/lib/rpm", "/usr/lib/sysimage/rpm"};
  std::chrono::steady_clock::duration QueryMaxAge = std::chrono::hours(1);
  // The root of the machine whose packages are listed; empty: this one's.
  std::string Root;
};

// The settings for the packages of `machine`: its runner, its package databases, and the
// programs pointed at them; for this process's own machine the defaults with its runner.
SoftwareSettings SettingsFor(const Machine& machine);

// The arguments of the two package queries. The single quotes are part of the format
// (the programs get them without a shell), so every output line starts with quotes. With a
// root, the programs read the databases under it (dpkg's admin folder, rpm's root).
std::vector<std::string> DpkgQueryArgs(const std::string& root = "");
std::vector<std::string> RpmQueryArgs(const std::string& root = "");

// Takes one snapshot: runs the collector as a task of its own and waits for it, for the
// token, or for the query time-out. On time-out the running command is killed and reaped
// and the error is "Installed Software query timeout". A snapshot that did not complete
// is always an error, never an empty map. With a memo, the package programs run only when
// the database may have changed since the memo's last complete snapshot (the host
// agent's package file is read every time).
Result<asset::InstalledSoftwareMap> createInstalledSoftwareSnapShot(
    const std::string& tag, const SoftwareSettings& settings = {}, std::stop_token token = {},
    const std::shared_ptr<PackageQueryMemo>& memo = nullptr);

// Adds the packages of dpkg-query's output to the map. Lines are read and split at tabs as
// the line parser does in separator mode (blank values dropped); name, version, publisher
// and dpkg's status are the first four values, the name without its leading quotes. Only
// packages dpkg has installed count (status installed, whatever is wanted of them; a
// package removed but not purged stays listed as config-files and does not). Lines with
// fewer than four values are skipped and a later line of the same name wins.
Err ParseInstalledSoftware(std::string_view output, asset::InstalledSoftwareMap& into);

// The same for rpm's output (name, [EPOCH:]VERSION-RELEASE, distribution). A name
// installed in several versions side by side (installonly packages: the kernel) keeps
// every instance, each under the key "NAME VERSION"; the records keep the plain name.
Err ParseRpmInstalledSoftware(std::string_view output, asset::InstalledSoftwareMap& into);

// What changed from the baseline to `current`: new and changed records, then removed
// ones marked with UserName "DELETE", each group in name order. Afterwards the baseline
// equals `current`.
std::vector<asset::InstalledSoftware> diffInstalledSoftwareSnapShot(
    asset::InstalledSoftwareMap& baseline, const asset::InstalledSoftwareMap& current);

// The host agent's own package, read from its package file when dpkg does not list it;
// none when dpkg does. An unreadable file is an error.
Result<std::optional<asset::InstalledSoftware>> getCustomInstalledSoftware(
    const SoftwareSettings& settings = {}, std::stop_token token = {},
    PackageQueryMemo* memo = nullptr);

// Reads the version member (any letter case) from the package file's text. A fault in
// the text ends the reading and keeps what was read before it; the error is always empty.
Err unmarshalJSONForKestovaCfg(std::string_view data, asset::KestovaCfg& out);

// The first match of the version pattern in text, or empty.
std::string VersionOf(std::string_view text);

// The watcher's body; returns when the token fires, the first snapshot fails or a failure
// is caught. The task wrapper holds the wait-counter share. The polls are spaced by the
// clock of the machine in the arguments.
void ListenInstalledSoftwareEvents(WatchArgs& args, const SoftwareSettings& settings);
void ListenInstalledSoftwareEvents(WatchArgs& args);

}  // namespace zendrels::events::software
