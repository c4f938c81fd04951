#pragma once
// The logger settings derived from start-up and from the configuration; the reload
// route applies them again, so the log file never moves.

#include <string>

#include "common/base/errors.h"
#include "model/config/config.h"

namespace zendrels::host {

inline constexpr std::string_view kServiceName = "ZENDRELS-PLUGIN";
// The tag of every line that start-up, and its configuration load, write.
inline constexpr std::string_view kStartupTag = "zendrel-plugin";

void RememberLogFilePath(std::string path);
std::string LogFilePath();

// Reconfigures the process logger from a loaded configuration.
Err UpdateLoggerFrom(const config::Config& cfg);

}  // namespace zendrels::host
