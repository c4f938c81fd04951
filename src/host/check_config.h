#pragma once
// The "CheckConfig" command: an administrator's dry run of the configuration load.

#include <string>

namespace zendrels::host {

// Loads path and its includes as start-up does and reports the outcome without starting
// anything: no socket, no log file. Members the loader ignores, event types nothing
// watches, level words that read as INFO and skipped include files are warned about on
// standard error, one line each with the member's path. On success the configuration
// goes to standard output as JSON and "configuration ok" to standard error, status 0
// (1 with warnings when strict); on failure start-up's error text goes to standard error,
// status 1.
int CheckConfig(const std::string& path, bool strict);

}  // namespace zendrels::host

namespace zendrels::host {

// Start-up's one line for a configuration that does not load, naming the file (the
// decoder's texts do not) and ending with a line end.
std::string ConfigErrorLine(const std::string& path, const std::string& error);

}  // namespace zendrels::host
