// The block-device inventory over a made-up /sys/block: entry names and the names inside
// each entry's folder come from the input. Every disk reported passes the disk-name test
// and every partition begins with its disk's name.
//
// Input: records separated by 0x1e, each an entry name, then 0x1f and the names of the
// folders inside it, separated by 0x1f.

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "events/disk/disk.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::disk;

using fuzz::EntryName;
using fuzz::Split;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string root = fuzz::ScratchDir() + "/block";
  std::filesystem::remove_all(root);
  ::mkdir(root.c_str(), 0700);
  for (std::string_view rec : Split(in, '\x1e', 16)) {
    const auto names = Split(rec, '\x1f', 16);
    const std::string dir = root + "/" + EntryName(names[0]);
    ::mkdir(dir.c_str(), 0700);
    for (std::size_t i = 1; i < names.size(); ++i) {
      ::mkdir((dir + "/" + EntryName(names[i])).c_str(), 0700);
    }
  }
  auto disks = ListBlockDisks(root);
  if (!disks) std::abort();
  std::size_t parts = 0;
  for (const auto& d : disks.value) {
    if (!IsDiskName(d.Name)) std::abort();
    for (const auto& p : d.Partitions) {
      if (p.rfind(d.Name, 0) != 0) std::abort();
    }
    parts += d.Partitions.size();
  }
  auto count = getNumberOfDisks(root);
  if (!count || count.value != static_cast<int>(disks.value.size() + parts)) std::abort();
  return 0;
}
