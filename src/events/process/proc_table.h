#pragma once
// The process table as /proc shows it: every numeric entry is a process, named by the
// "Name" line of its status file, with the target of its exe link as its executable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"

namespace zendrels::events::process {

struct ProcEntry {
  std::int32_t Pid = 0;
  std::string Name;     // empty when the status file could not be read
  std::string ExePath;  // empty when the link could not be read (kernel threads, other users)
};

// One process as the reader sees it; the views point into the reader's buffers and hold
// only during the call they are passed to.
struct ProcView {
  std::int32_t Pid = 0;
  std::string_view Name;
  std::string_view ExePath;
};

class ProcTableReader {
 public:
  explicit ProcTableReader(std::string root = "/proc") : root_(std::move(root)) {}

  // The running processes in directory order. A process that ends while the table is
  // read is left out; only a failure to open or list the root itself is an error.
  Result<std::vector<ProcEntry>> ReadAll() const;

  // The same table handed to `visit` one process at a time, for callers that build their
  // own records and need no copy of the entries in between.
  template <class Visit>
  Err ForEach(Visit&& visit) const {
    return forEach(&visit, [](void* v, const ProcView& p) { (*static_cast<Visit*>(v))(p); });
  }

  // About how many processes the table holds: the root's link count, which /proc keeps at
  // its own entries plus one per process (any other folder: its subfolders). For sizing.
  std::size_t SizeHint() const;

  const std::string& Root() const { return root_; }

 private:
  Err forEach(void* visit, void (*call)(void*, const ProcView&)) const;

  std::string root_;
};

// The pid an entry name stands for; false for names that are not a decimal 32-bit number.
bool ParsePid(std::string_view name, std::int32_t& pid);

// The value of the "Name" line of a status file's text, blanks and tabs around it removed;
// empty when the text has no such line.
std::string_view StatusName(std::string_view status);

}  // namespace zendrels::events::process
