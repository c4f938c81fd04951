#pragma once
// Which unit files systemd loads for a service, and the members of its record that come
// from them (startup type, executable path, user): made here alone, whether the listing
// came from systemctl or from the bus. What was read is remembered between calls
// (UnitFileMemo) for as long as the files stay the same.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/fso/watcher/source.h"
#include "events/service/settings.h"
#include "model/asset/service.h"

namespace zendrels::events::service {

using asset::Service;
using asset::ServiceSnapshot;

// The folders systemd's system manager loads unit files from, highest precedence first,
// each to be put under Settings::root.
extern const std::vector<std::string> kUnitSearchPath;

// What is kept of the unit folders from one call to the next: each folder's listing and
// each unit file's settings, with the identity (device, inode, size, modification and
// change times) of what was read. Anything whose identity differs, or was too fresh to be
// told apart from a change made right after it was read, is read again, so the results are
// those of reading everything every time. From its second use on, the kernel's change
// notes of the folders spare looking at files of a folder without a note. One per
// watcher; not shared between threads.
class UnitFileMemo {
 public:
  // Where the change notes come from; unset: the kernel's inotify.
  using NoteSource = std::function<std::unique_ptr<fso::watcher::EventSource>()>;

  explicit UnitFileMemo(NoteSource notes = {});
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
  Counts ReadCounts() const;

  struct Impl;

 private:
  friend std::size_t CompleteFromUnitFiles(const Settings&, UnitFileMemo*, const ServiceSnapshot&,
                                           ServiceSnapshot&);
  friend std::vector<std::string> UnitFilePaths(const Settings&);
  std::unique_ptr<Impl> impl_;
};

// A service as a listing names it: its name, the name without ".service", and its state
// ("running" for "active", "stopped" for "inactive", else the state word itself).
Service ListedService(std::string_view unit, std::string_view activeState);

// Completes every service of snapshot, as a listing gave it, from the unit file systemd
// loads for it: the first folder of the search path that holds its name (for an instance
// without one, its template's; a link there that leads nowhere: none), an alias standing
// for its target's name, and the drop-ins of its ".d" folders in the same folders. A
// masked unit (a link to /dev/null or an empty file) keeps only the listing's members, as
// does one without a file or whose file cannot be read. Then adds, stopped, each service
// of `known` that snapshot lacks and that has a unit file of its own: an instance or a
// transient unit the listing no longer names is gone. Returns how many were added.
// Without a memo, one is made for the call.
std::size_t CompleteFromUnitFiles(const Settings& s, UnitFileMemo* memo,
                                  const ServiceSnapshot& known, ServiceSnapshot& snapshot);

// Every unit file of the search path's folders: folders in order of precedence, the
// files of each in byte-wise order of their names. Subfolders are not searched.
std::vector<std::string> UnitFilePaths(const Settings& s);

}  // namespace zendrels::events::service
