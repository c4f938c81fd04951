// The decoding of one inotify read into notices: records of any length fields, names
// with or without their padding, a last record cut short. Nothing is read past the end,
// and the names together never hold more bytes than the read.

#include <cstdlib>
#include <string_view>
#include <vector>

#include "events/fso/watcher/source.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::fso::watcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view read(reinterpret_cast<const char*>(data), size);
  std::vector<RawEvent> out;
  DecodeInotify(read, out);
  std::size_t names = 0;
  for (const auto& ev : out) {
    names += ev.name.size();
    if (ev.name.find('\0') != std::string::npos) std::abort();
  }
  if (names > size) std::abort();
  if (out.size() > size / sizeof(inotify_event) + 1) std::abort();
  return 0;
}
