// The package list that "dpkg-query -W" or "rpm -qa" writes with the plugin's format (one
// package a line, name, version, publisher and, from dpkg, its status between tabs), read
// into the package map and compared with the map of the run before. The first byte picks
// the program's reader; the first half of the rest is the earlier list, the second the
// current one.

#include <cstdlib>
#include <string_view>

#include "events/software/software.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::software;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool rpm = (data[0] & 1) != 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t half =
      all.find('\f') == std::string_view::npos ? all.size() / 2 : all.find('\f');
  const auto parse = rpm ? ParseRpmInstalledSoftware : ParseInstalledSoftware;
  asset::InstalledSoftwareMap before, now;
  if (parse(all.substr(0, half), before)) std::abort();
  if (parse(all.substr(half), now)) std::abort();
  for (const auto& [key, sw] : now) {
    // Keys are the names (rpm's instances of one name: the name, a blank and the version),
    // never with the format's leading quote, never holding a line end.
    const bool instanceKey = rpm && key == sw.Name + " " + sw.Version;
    if ((key != sw.Name && !instanceKey) || (!sw.Name.empty() && sw.Name.front() == '\'')) {
      std::abort();
    }
    if (key.find('\n') != std::string::npos) std::abort();
  }
  const std::size_t was = before.size();
  auto changed = diffInstalledSoftwareSnapShot(before, now);
  if (changed.size() > was + now.size()) std::abort();
  if (before.size() != now.size()) std::abort();  // the baseline is now the current map
  return 0;
}
