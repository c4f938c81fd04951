// The configuration file and its include files. The input is decoded as a whole
// configuration file, the same way the loader does, and then loaded through the real
// loader as the one include file of a fixed configuration (the input's own "includes"
// could name any path, such as a device that never ends, so they are not followed).

#include "common/json/json.h"
#include "common/logger/logger_json.h"
#include "fuzz_support.h"
#include "model/config/config.h"

using namespace zendrels;

namespace {

std::string MainFile() {
  return fuzz::ScratchDir() + "/zendrels_agent_plugin_cfg.json";
}
std::string IncludeFile() {
  return fuzz::ScratchDir() + "/include.json";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  fuzz::WriteWhole(MainFile(), R"({"logLevel": "TRACE", "includes": [")" + IncludeFile() +
                                   R"("], "events": [{"name": "perfProcess"}]})");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  config::Config cfg;
  if (!json::Unmarshal(text, cfg)) {
    // What a decoded configuration is used for right after loading.
    (void)json::Marshal(cfg);
  }

  fuzz::WriteWhole(IncludeFile(), text);
  Result<config::Config> loaded = config::readConfigFromJSON(MainFile(), "fuzz");
  if (!loaded.ok() || loaded.value.Events.empty()) std::abort();
  return 0;
}
