/*
 * Turns "HIVE\a\b\" into {"HIVE", "a\b"}; a path without an inner backslash gives an empty key.
 */
#include "model/registry/regentry.h"

namespace zendrels::model::registry {

std::pair<std::string, std::string> ParsePath(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  const auto slash = path.find('\\');
  if (slash == std::string::npos) return {path, ""};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace zendrels::model::registry
