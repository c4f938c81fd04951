// The asset service snapshot that another agent component leaves for the service watcher.
// The clock stands still at 2024-01-02T03:04:05Z so that seeds stamped shortly before it
// stay fresh and reach the taking of the services.

#include "events/service/snapshot_files.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::service;

namespace {

class FixedClock final : public Clock {
 public:
  Time Now() const override {
    Time t;
    t.unix_sec = 1704164645;
    return t;
  }
  SteadyTime Steady() const override { return SteadyTime(std::chrono::hours(1)); }
  bool Sleep(std::chrono::steady_clock::duration, std::stop_token) override { return true; }
};

Settings& FuzzSettings() {
  static Settings s = [] {
    Settings out = DefaultSettings();
    out.configPath = fuzz::ScratchDir() + "/zendrels/zendrels_agent_plugin_cfg.json";
    out.clock = std::make_shared<FixedClock>();
    std::filesystem::create_directories(fuzz::ScratchDir() + "/zendrels");
    std::filesystem::create_directories(fuzz::ScratchDir() + "/asset");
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
  fuzz::WriteWhole(getAssetServiceSnapshotFilePath(s),
                   std::string_view(reinterpret_cast<const char*>(data), size));
  AssetServices got = readAssetServiceSnapshot("fuzz", s);
  if (got.map && got.list) std::abort();
  if (got.found != ((got.map && !got.map->empty()) || (got.list && !got.list->empty()))) {
    std::abort();
  }
  return 0;
}
