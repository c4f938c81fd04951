#pragma once
// The machine's system services: systemd's unit listing completed from the unit files,
// or upstart's job listing. Every call asks the service manager again; what was read of
// the unit files may be remembered between calls (UnitFileMemo) while they stay the same.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/parser/parser.h"
#include "events/service/settings.h"
#include "model/asset/service.h"

namespace zendrels::events::service {

using asset::Service;
using asset::ServiceSnapshot;

// The folders systemd's system manager loads unit files from, highest precedence first,
// each to be put under Settings::root.
extern const std::vector<std::string> kUnitSearchPath;

// What the inventory keeps of the unit folders from one call to the next: each folder's
// listing and each unit file's settings, with the identity (device, inode, size,
// modification and change times) of what was read. Anything whose identity differs, or
// was too fresh to be told apart from a change made right after it was read, is read
// again, so the results are those of reading everything every time. One per watcher;
// not shared between threads.
class UnitFileMemo {
 public:
  UnitFileMemo();
  ~UnitFileMemo();
  UnitFileMemo(UnitFileMemo&&) noexcept;
  UnitFileMemo& operator=(UnitFileMemo&&) noexcept;

  // Files and folders read, as opposed to taken from the memo, and files whose identity
  // was looked at, since it was made.
  struct Counts {
    std::uint64_t filesRead = 0;
    std::uint64_t foldersListed = 0;
    std::uint64_t filesLookedAt = 0;
  };
  Counts counts() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The snapshot of whichever service manager the machine runs; the error "Unsupported
// service manager" when it runs neither. `known` is what the caller saw before: on
// systemd a service of it that the listing no longer names is kept, stopped, for as long
// as its unit file is found.
Result<ServiceSnapshot> getServiceSnapshot(const Settings& s, const ServiceSnapshot& known = {},
                                           UnitFileMemo* memo = nullptr);

// systemd: the listing completed from the unit files. A listing that fails (the program
// cannot run, exits non-zero, prints nothing, or is stopped or timed out) is an error:
// an empty snapshot would read as every service removed. A unit is completed from the
// file systemd loads for it: the first folder of the search path that holds its name
// (for an instance without one, its template's), an alias standing for its target's
// name, and the drop-ins of its ".d" folders in the same folders; a masked unit (a link
// to /dev/null or an empty file) keeps only the listing's members. A service of `known`
// the listing no longer names stays, stopped, while a unit file for it is found.
Result<ServiceSnapshot> SystemDServices(const Settings& s, const ServiceSnapshot& known = {},
                                        UnitFileMemo* memo = nullptr);
// Adds to snapshot each systemd service of `known` that it lacks and whose unit file is
// still found, stopped, as SystemDServices does: a source of the listing other than
// systemctl keeps the same rule.
void keepKnownUnlisted(const Settings& s, const ServiceSnapshot& known, UnitFileMemo* memo,
                       ServiceSnapshot& snapshot);
// upstart: the job listing, with the listing's error if any.
Result<ServiceSnapshot> UpstartServices(const Settings& s);

Result<ServiceSnapshot> getSystemDServicesFromCommand(const Settings& s);
// Unit name -> its activation state word.
Result<std::map<std::string, std::string>> getSystemDList(const Settings& s);
// Every unit file of the search path's folders: folders in order of precedence, the
// files of each in byte-wise order of their names. Subfolders are not searched.
std::vector<std::string> getSystemDServiceFiles(const Settings& s);
// A command line of ExecStart without the prefixes that change how systemd runs it
// ("-", "@", ":", "+", "!", "!!").
std::string_view withoutCommandPrefixes(std::string_view command);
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
