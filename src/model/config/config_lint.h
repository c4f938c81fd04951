#pragma once
// What an administrator's check finds in a configuration that the loader accepts but that
// will not do what was meant: members the loader ignores, event types no watcher takes,
// level words that read as INFO, include files that are skipped. The loader itself stays
// as lenient as it is; these are notes for a person, never reasons to refuse a start.

#include <functional>
#include <string>
#include <vector>

#include "common/base/errors.h"

namespace zendrels::config {

// One finding: where in which file, and what is wrong there.
struct LintNote {
  std::string file;
  std::string path;  // member path such as "events[0].api.pollingIntervalSec"
  std::string what;

  std::string String() const;  // "FILE: PATH: WHAT"
};

using FileReader = std::function<Result<std::string>(const std::string& path)>;

// The findings for the main file's text (already known to load) and the include files it
// names, read through read.
std::vector<LintNote> LintConfig(const std::string& file, const std::string& text,
                                 const FileReader& read);

}  // namespace zendrels::config
