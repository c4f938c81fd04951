// The /proc readers: the process table (every numeric entry, its status file's "Name"
// line and its exe link) and the process connector's name and executable readers, over a
// made-up /proc whose entries, status texts and link targets come from the input. Then
// the status-file name reader alone over the raw input.
//
// Input: records separated by 0x1e, each "entry name 0x1f status text 0x1f exe target".

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "events/process/proc_table.h"
#include "events/process/realtime.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::process;

using fuzz::EntryName;
using fuzz::Split;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string root = fuzz::ScratchDir() + "/proc";
  std::filesystem::remove_all(root);
  ::mkdir(root.c_str(), 0700);
  std::set<std::int32_t> pids;
  for (std::string_view rec : Split(in, '\x1e', 16)) {
    const auto fields = Split(rec, '\x1f', 3);
    const std::string name = EntryName(fields[0]);
    const std::string dir = root + "/" + name;
    if (::mkdir(dir.c_str(), 0700) != 0) continue;
    if (std::int32_t pid = 0; ParsePid(name, pid)) pids.insert(pid);
    if (fields.size() > 1) fuzz::WriteWhole(dir + "/status", fields[1]);
    if (fields.size() > 2 && !fields[2].empty()) {
      std::string target(fields[2].substr(0, 1024));
      for (char& c : target) {
        if (c == '\0') c = '_';
      }
      [[maybe_unused]] int rc = ::symlink(target.c_str(), (dir + "/exe").c_str());
    }
  }

  ProcTableReader reader(root);
  auto all = reader.ReadAll();
  if (!all) std::abort();
  for (const auto& e : all.value) {
    if (!pids.count(e.Pid)) std::abort();  // only numeric entries are processes
    std::string name;
    if (ReadProcessName(root, e.Pid, name) && name.size() > 512) std::abort();
    if (ReadProcessExe(root, e.Pid).size() > 4096) std::abort();
  }
  std::size_t seen = 0;
  if (reader.ForEach([&](const ProcView& p) {
        ++seen;
        if (!pids.count(p.Pid)) std::abort();
      })) {
    std::abort();
  }
  if (seen != all.value.size()) std::abort();

  const std::string_view name = StatusName(in);
  if (!name.empty() &&
      (name.data() < in.data() || name.data() + name.size() > in.data() + in.size())) {
    std::abort();
  }
  return 0;
}
