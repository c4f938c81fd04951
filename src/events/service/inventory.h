#pragma once
// The machine's system services: systemd's unit listing completed from the unit files
// (unit_resolver.h), or upstart's job listing. Every call asks the service manager again;
// what was read of the unit files may be remembered between calls (UnitFileMemo) while
// they stay the same.

#include <map>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/parser/parser.h"
#include "events/service/settings.h"
#include "events/service/unit_resolver.h"
#include "model/asset/service.h"

namespace zendrels::events::service {

// The snapshot of whichever service manager the machine runs; the error "Unsupported
// service manager" when it runs neither. `known` is what the caller saw before: on
// systemd a service of it that the listing no longer names is kept, stopped, for as long
// as a unit file of its own is found.
Result<ServiceSnapshot> getServiceSnapshot(const Settings& s, const ServiceSnapshot& known = {},
                                           UnitFileMemo* memo = nullptr);

// systemd: the listing completed from the unit files (CompleteFromUnitFiles). A listing
// that fails (the program cannot run, exits non-zero, prints nothing, or is stopped or
// timed out) is an error: an empty snapshot would read as every service removed.
Result<ServiceSnapshot> SystemDServices(const Settings& s, const ServiceSnapshot& known = {},
                                        UnitFileMemo* memo = nullptr);
// upstart: the job listing, with the listing's error if any.
Result<ServiceSnapshot> UpstartServices(const Settings& s);

Result<ServiceSnapshot> getSystemDServicesFromCommand(const Settings& s);
// Unit name -> its activation state word.
Result<std::map<std::string, std::string>> getSystemDList(const Settings& s);
// Every unit file of the search path's folders (UnitFilePaths).
std::vector<std::string> getSystemDServiceFiles(const Settings& s);
// The settings of one unit file, as its grammar reads them (ForEachUnitSetting), a later
// one of the same key replacing an earlier one; an error for a file that cannot be read,
// has no line or is larger than kMaxUnitFileBytes.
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
