// The service watcher's own snapshot file, as a previous run (or a run stopped mid-way)
// left it. Whatever it holds, reading it gives a snapshot or none, and a snapshot read
// back can be written again.

#include "events/service/snapshot_files.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::service;

namespace {

Settings& FuzzSettings() {
  static Settings s = [] {
    Settings out = DefaultSettings();
    out.configPath = fuzz::ScratchDir() + "/zendrels_agent_plugin_cfg.json";
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Settings& s = FuzzSettings();
  fuzz::WriteWhole(getFilePath(s), std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<ServiceSnapshot> snapshot = readSnapshotFromFile("fuzz", s);
  if (snapshot) {
    // The next cycle writes what it read; that must read back the same.
    const std::string text = json::Marshal(*snapshot);
    ServiceSnapshot again;
    if (json::Unmarshal(text, again) || json::Marshal(again) != text) std::abort();
  }
  return 0;
}
