// A unit file or drop-in as an administrator, a package or a generator left it. Its first
// line also serves as a unit name, so that the name rules (instances, templates, drop-in
// folders, specifiers) meet hostile names too.

#include <cstdlib>
#include <string>
#include <string_view>

#include "events/service/unit_file.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::service;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string unit = std::string(text.substr(0, std::min<std::size_t>(text.find('\n'), 64))) +
                           std::string(kServiceSuffix);
  UnitSettings settings;
  ForEachUnitSetting(text, [&](std::string_view key, std::string_view value) {
    // A setting lies on one line once continuations are joined.
    if (key.empty() || key.find('\n') != std::string_view::npos ||
        value.find('\n') != std::string_view::npos) {
      std::abort();
    }
    const std::string_view first = FirstCommand(value);
    if (first.size() > value.size()) std::abort();
    const std::string expanded = ExpandSpecifiers(value, unit);
    if (value.find('%') == std::string_view::npos && expanded != value) std::abort();
    if (const std::optional<UnitKey> k = WantedKey(key)) settings.Apply(*k, expanded);
  });
  if (settings.StartupType().empty()) std::abort();
  (void)settings.ExecutablePath();
  const std::string_view instance = InstanceOf(unit);
  if (!instance.empty() && TemplateOf(unit).size() > unit.size()) std::abort();
  if (DropInFoldersOf(unit).back() != unit) std::abort();
  (void)UnescapeUnitName(unit);
  return 0;
}
