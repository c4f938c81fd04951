#pragma once
// The machine's system services: systemd's unit listing completed from the unit files,
// or upstart's job listing. Nothing is cached; every call asks the service manager again.

#include <map>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/parser/parser.h"
#include "events/service/settings.h"
#include "model/asset/service.h"

namespace zendrels::events::service {

using asset::Service;
using asset::ServiceSnapshot;

// The snapshot of whichever service manager the machine runs; the error "Unsupported
// service manager" when it runs neither. `known` is what the caller saw before: on
// systemd a service of it that the listing no longer names is kept, stopped, for as long
// as its unit file is found.
Result<ServiceSnapshot> getServiceSnapshot(const Settings& s, const ServiceSnapshot& known = {});

// systemd: the listing completed from the unit files. A listing that fails (the program
// cannot run, exits non-zero, prints nothing, or is stopped or timed out) is an error:
// an empty snapshot would read as every service removed. A unit is completed from its
// file (for an instance without one, its template's) and the drop-ins of its ".d"
// folders; a service of `known` the listing no longer names stays, stopped, while a unit
// file for it is found.
Result<ServiceSnapshot> SystemDServices(const Settings& s, const ServiceSnapshot& known = {});
// upstart: the job listing, with the listing's error if any.
Result<ServiceSnapshot> UpstartServices(const Settings& s);

Result<ServiceSnapshot> getSystemDServicesFromCommand(const Settings& s);
// Unit name -> its activation state word.
Result<std::map<std::string, std::string>> getSystemDList(const Settings& s);
// Every unit file of the unit trees, in walk order; users' unit folders
// (".../systemd/user") are not walked.
std::vector<std::string> getSystemDServiceFiles(const Settings& s);
// The key=value lines of one unit file, each split at its first "=".
Result<std::map<std::string, std::string>> GetSystemDServiceFileMap(const Settings& s,
                                                                    const std::string& path);
// Job name -> state text.
Result<std::map<std::string, std::string>> getInitctlListMap(const Settings& s);

// Runs the program to completion and parses its standard output; a failed start, a
// non-zero exit, the settings' token or their time-out is an error and nothing is parsed.
Result<procparser::Data> getCommandData(const Settings& s, const procparser::Config& cfg,
                                        const std::string& program,
                                        const std::vector<std::string>& args);
Result<procparser::Data> getFileData(const Settings& s, const procparser::Config& cfg,
                                     const std::string& path);

}  // namespace zendrels::events::service
