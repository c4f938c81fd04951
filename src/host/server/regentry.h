#pragma once
// The registry key as the agent receives it, and the splitter of configured key paths.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base/record.h"
#include "host/config/config.h"

namespace zendrels::host {

struct RegEntryRef {
  std::string Root;
  std::string Key;
  std::vector<std::string> Values;
};

// Splits "HIVE\key\path" at the first backslash, after dropping trailing backslashes.
std::pair<std::string, std::string> ParsePath(std::string path);

// The JSON form of a configured event.
std::string getEventDataBytes(const config::Event& event);

}  // namespace zendrels::host

namespace zendrels {
template <>
struct Record<host::RegEntryRef> {
  static constexpr std::string_view name = "RegEntryRef";
  static constexpr auto fields =
      std::make_tuple(Field("Root", &host::RegEntryRef::Root, "root"),
                      Field("Key", &host::RegEntryRef::Key, "key", kOmitEmpty),
                      Field("Values", &host::RegEntryRef::Values, "values", kOmitEmpty));
};
}  // namespace zendrels
