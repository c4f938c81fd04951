#include "common/base/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zendrels {
namespace {

// The VmFlags of each of this program's own mappings of its file, by permission.
std::vector<std::pair<std::string, std::string>> ProgramMappings() {
  std::string self;
  {
    std::ifstream cmd("/proc/self/cmdline");
    std::getline(cmd, self, '\0');
  }
  const std::string base = self.substr(self.rfind('/') + 1);
  std::ifstream maps("/proc/self/smaps");
  std::vector<std::pair<std::string, std::string>> out;
  bool ours = false;
  std::string perms;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, p, offset, dev, inode, path;
    in >> range >> p >> offset >> dev >> inode >> path;
    if (range.find('-') != std::string::npos && dev.find(':') != std::string::npos) {
      ours = path.size() >= base.size() &&
             path.compare(path.size() - base.size(), base.size(), base) == 0;
      perms = p;
    } else if (ours && range == "VmFlags:") {
      out.emplace_back(perms, line);
    }
  }
  return out;
}

// How many pages come back at once depends on the kernel (large folios); what is fixed is
// which mappings are told to map by the page, and that the data stays the process's own.
TEST(ReleaseCodePages, OnlyReadOnlyMappingsAndTheyStillRun) {
  static int written = 0;
  written = 42;
  ReleaseCodePages();
  const auto mappings = ProgramMappings();
  ASSERT_FALSE(mappings.empty());
  bool code = false;
  for (const auto& [perms, flags] : mappings) {
    const bool random = flags.find(" rr") != std::string::npos;
    // "ac": private memory that was writable once (data, and the relocated part made
    // read-only after start-up).
    const bool ownCopy =
        flags.find(" wr") != std::string::npos || flags.find(" ac") != std::string::npos;
    if (perms == "r-xp") {
      code = true;
      EXPECT_TRUE(random) << flags;
    }
    if (ownCopy) {
      EXPECT_FALSE(random) << perms << ": " << flags;
    }
  }
  EXPECT_TRUE(code);
  EXPECT_EQ(written, 42);
}

}  // namespace
}  // namespace zendrels
