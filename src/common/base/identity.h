#pragma once
// Process identity, computed on first use and cached for the life of the process.

#include <string>
#include <vector>

namespace zendrels {

// Records the process's argument list; call once from main before anything else.
// Without it the list is read from /proc/self/cmdline on first use; once the list has
// been used, later calls change nothing.
void SetProcessArgs(int argc, char** argv);
const std::vector<std::string>& ProcessArgs();

// Base name of argument 0.
const std::string& ProcessName();
// Directory part of argument 0, as given (not made absolute).
const std::string& InvocationPath();
// The host name; `fallback` while it cannot be read (then the next call tries again).
std::string Hostname(const std::string& fallback);

}  // namespace zendrels
