#pragma once

#include <string_view>

namespace zendrels {

// s without the ASCII white space at either end: what programs' output and unit files
// pad their values with. (The line parser's trim also knows Unicode spaces.)
inline std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace zendrels
