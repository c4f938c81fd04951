#pragma once
// The "CheckConfig" command: an administrator's dry run of the configuration load.

#include <string>

namespace zendrels::host {

// Loads path and its includes as start-up does and reports the outcome without starting
// anything: no socket, no log file. On success the effective configuration goes to
// standard output as JSON and "configuration ok" to standard error, status 0; on failure
// start-up's error text goes to standard error, status 1. The load's own log lines go to
// standard error at debug level, so a skipped include shows why it was skipped.
int CheckConfig(const std::string& path);

}  // namespace zendrels::host
