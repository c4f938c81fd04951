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

class ProcTableReader {
 public:
  explicit ProcTableReader(std::string root = "/proc") : root_(std::move(root)) {}

  // The running processes in directory order. A process that ends while the table is
  // read is left out; only a failure to open or list the root itself is an error.
  Result<std::vector<ProcEntry>> ReadAll() const;

  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The pid an entry name stands for; false for names that are not a decimal 32-bit number.
bool ParsePid(std::string_view name, std::int32_t& pid);

// The value of the "Name" line of a status file's text, blanks and tabs around it removed;
// empty when the text has no such line.
std::string_view StatusName(std::string_view status);

}  // namespace zendrels::events::process
