#pragma once
// The logger settings derived from start-up and from the configuration; the reload
// route applies them again, so the log file never moves.

#include <string>

#include "common/base/errors.h"
#include "host/config/config.h"

namespace zendrels::host {

inline constexpr std::string_view kServiceName = "ZENDRELS-PLUGIN";

void RememberLogFilePath(std::string path);
std::string LogFilePath();

// Reconfigures the process logger from a loaded configuration.
Err UpdateLoggerFrom(const config::Config& cfg);

}  // namespace zendrels::host
