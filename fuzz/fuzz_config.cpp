// The configuration file and its include files. The input is decoded as a whole
// configuration file, the same way the loader does, and then loaded through the real
// loader as the one include file of a fixed configuration (the input's own "includes"
// could name any path, such as a device that never ends, so they are not followed). The
// same input goes through CheckConfig's findings too.

#include "common/json/json.h"
#include "common/logger/logger_json.h"
#include "fuzz_support.h"
#include "model/config/config.h"
#include "model/config/config_lint.h"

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
  // CheckConfig's findings, over the input as a main file and as the include file of the
  // fixed one; other includes it names are not read.
  const config::FileReader read = [&](const std::string& path) -> Result<std::string> {
    if (path == IncludeFile()) return std::string(text);
    return Err(MakeError("not read"));
  };
  (void)config::LintConfig("fuzz.json", std::string(text), read);
  (void)config::LintConfig(MainFile(), R"({"includes": [")" + IncludeFile() + R"("]})", read);

  fuzz::WriteWhole(IncludeFile(), text);
  Result<config::Config> loaded = config::readConfigFromJSON(MainFile(), "fuzz");
  if (!loaded.ok() || loaded.value.Events.empty()) std::abort();
  return 0;
}
