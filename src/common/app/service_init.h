#pragma once
// Picks the configuration and log paths out of the argument list.

#include <memory>
#include <string>
#include <vector>

namespace zendrels::app {

class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  virtual void SetupOsArgs(const std::string& config_default, const std::string& log_default,
                           const std::vector<std::string>& args, int config_index,
                           int log_index) = 0;
  virtual std::string GetConfigPath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  virtual std::string GetExecutablePath() const = 0;
};

// The process's one record, made on first use.
ServiceInit& GetServiceInit();

}  // namespace zendrels::app
