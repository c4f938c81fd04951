// The host agent's package file, which its owner may be rewriting while the watcher reads
// it: the tolerant reader must take any text, and the version pattern whatever it found.

#include "events/software/software.h"
#include "fuzz_support.h"

using namespace zendrels;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asset::KestovaCfg cfg;
  if (events::software::unmarshalJSONForKestovaCfg(
          std::string_view(reinterpret_cast<const char*>(data), size), cfg)) {
    std::abort();
  }
  const std::string version = events::software::VersionOf(cfg.Version);
  if (version.size() > cfg.Version.size()) std::abort();
  return 0;
}
