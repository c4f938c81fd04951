/*
 * Resolves the configuration path, the log path and the program's directory from the argument list
 * and hands them out as copies. SetupOsArgs fills the single record behind GetServiceInit; until
 * it has run, the getters return empty strings. One mutex covers the writer and the getters.
 */
#include "common/app/service_init.h"

#include <mutex>

namespace zendrels::app {
namespace {

class serviceInit final : public ServiceInit {
 public:
  void SetupOsArgs(const std::string& config_default, const std::string& log_default,
                   const std::vector<std::string>& args, int config_index, int log_index) override {
    std::lock_guard lock(mu_);
    configIndex = config_index;
    logIndex = log_index;
    configFilePath = Pick(args, config_index, config_default);
    logFilePath = Pick(args, log_index, log_default);
    if (!args.empty() && !args[0].empty()) {
      // "/opt/x/prog" gives "/opt/x", "/prog" gives "/", and a bare "prog" gives ".".
      const auto slash = args[0].rfind('/');
      executablePath =
          slash == std::string::npos ? "." : (slash == 0 ? "/" : args[0].substr(0, slash));
    }
  }
  std::string GetConfigPath() const override {
    std::lock_guard lock(mu_);
    return configFilePath;
  }
  std::string GetLogFilePath() const override {
    std::lock_guard lock(mu_);
    return logFilePath;
  }
  std::string GetExecutablePath() const override {
    std::lock_guard lock(mu_);
    return executablePath;
  }

 private:
  static std::string Pick(const std::vector<std::string>& args, int index,
                          const std::string& dflt) {
    // A negative index, one past the end, or an empty argument all fall back to the default.
    if (index >= 0 && static_cast<std::size_t>(index) < args.size() && !args[index].empty()) {
      return args[index];
    }
    return dflt;
  }

  mutable std::mutex mu_;
  std::string configFilePath;
  int configIndex = 0;
  std::string logFilePath;
  int logIndex = 0;
  std::string executablePath;
};

}  // namespace

ServiceInit& GetServiceInit() {
  static serviceInit instance;
  return instance;
}

}  // namespace zendrels::app
