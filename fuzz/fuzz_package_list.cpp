// The package list that "dpkg-query -W" or "rpm -qa" writes with the plugin's format (one
// package a line, name, version and publisher between tabs), read into the package map
// and compared with the map of the run before. Both programs' output goes through the one
// reader; the first half of the input is the earlier list, the second the current one.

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
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t half =
      all.find('\f') == std::string_view::npos ? all.size() / 2 : all.find('\f');
  asset::InstalledSoftwareMap before, now;
  if (parseInstalledSoftware(all.substr(0, half), before)) std::abort();
  if (parseInstalledSoftware(all.substr(half), now)) std::abort();
  for (const auto& [name, sw] : now) {
    // Keys are the names, never with the format's leading quote, never holding a line end.
    if (name != sw.Name || (!name.empty() && name.front() == '\'')) std::abort();
    if (name.find('\n') != std::string::npos) std::abort();
  }
  const std::size_t was = before.size();
  auto changed = diffInstalledSoftwareSnapShot(before, now);
  if (changed.size() > was + now.size()) std::abort();
  if (before.size() != now.size()) std::abort();  // the baseline is now the current map
  return 0;
}
