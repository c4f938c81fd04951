/*
 * Keeps the log file path in a mutex-guarded string and puts it into each file logger
 * configuration built from a loaded configuration, so RememberLogFilePath has to run before
 * UpdateLoggerFrom, which otherwise passes on an empty file name.
 */
#include "host/logger_setup.h"

#include <mutex>

#include "common/logger/logger.h"

namespace zendrels::host {
namespace {
std::mutex mu;
std::string log_file_path;
}  // namespace

void RememberLogFilePath(std::string path) {
  std::lock_guard lock(mu);
  log_file_path = std::move(path);
}

std::string LogFilePath() {
  std::lock_guard lock(mu);
  return log_file_path;
}

Err UpdateLoggerFrom(const config::Config& cfg) {
  logger::Config lc;
  lc.FileName = LogFilePath();
  lc.MaxSize = cfg.MaxLogFileSizeInMB;
  lc.MaxBackups = cfg.OldLogFileToKeep;
  lc.ServiceName = std::string(kServiceName);
  lc.LogLevel = cfg.LogLevel;
  lc.Destination = logger::DestinationFile();
  return logger::Update(lc).err;
}

}  // namespace zendrels::host
