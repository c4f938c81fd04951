#include "common/base/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zendrels {
namespace {

// Resident KiB of this program's own mappings of its file, by permission ("r-xp" code).
long ProgramRssKib(const std::string& perms) {
  std::ifstream maps("/proc/self/smaps");
  std::string self;
  {
    std::ifstream exe("/proc/self/cmdline");
    std::getline(exe, self, '\0');
  }
  const std::string base = self.substr(self.rfind('/') + 1);
  long kib = 0;
  bool ours = false;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, p, offset, dev, inode, path;
    in >> range >> p >> offset >> dev >> inode >> path;
    if (range.find('-') != std::string::npos && dev.find(':') != std::string::npos) {
      ours = p == perms && path.size() >= base.size() &&
             path.compare(path.size() - base.size(), base.size(), base) == 0;
    } else if (ours && range == "Rss:") {
      kib += std::stol(p);
    }
  }
  return kib;
}

TEST(ReleaseCodePages, CodeLeavesTheResidentSetAndStillRuns) {
  const long before = ProgramRssKib("r-xp");
  ASSERT_GT(before, 0);
  ReleaseCodePages();
  const long after = ProgramRssKib("r-xp");
  // What runs from here on comes back page by page; the test's own code and the stream
  // reading are far less than the whole.
  EXPECT_LT(after, before / 2) << before;
  // Writable data is the process's own and is never dropped.
  static int written = 0;
  written = 42;
  ReleaseCodePages();
  EXPECT_EQ(written, 42);
}

}  // namespace
}  // namespace zendrels
