#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace zendrels::testing {

// A whole file's bytes; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zendrels::testing
