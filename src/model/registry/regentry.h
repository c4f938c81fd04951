#pragma once
// The registry key as the agent receives it, and the splitter of configured key paths.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base/record.h"

namespace zendrels::model::registry {

struct RegEntryRef {
  std::string Root;
  std::string Key;
  std::vector<std::string> Values;
};

// Splits "HIVE\key\path" at the first backslash, after dropping trailing backslashes.
std::pair<std::string, std::string> ParsePath(std::string path);

}  // namespace zendrels::model::registry

namespace zendrels {
template <>
struct Record<model::registry::RegEntryRef> {
  using R = model::registry::RegEntryRef;
  static constexpr std::string_view name = "RegEntryRef";
  static constexpr auto fields =
      std::make_tuple(Field("Root", &R::Root, "root"), Field("Key", &R::Key, "key", kOmitEmpty),
                      Field("Values", &R::Values, "values", kOmitEmpty));
};
}  // namespace zendrels
