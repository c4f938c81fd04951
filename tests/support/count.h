#pragma once

#include <cstddef>
#include <string_view>

namespace zendrels::testing {

// How often what occurs in text, overlaps included: how tests count log lines.
inline std::size_t CountOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace zendrels::testing
