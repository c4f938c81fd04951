/*
 * Copies a machine's handles into fresh watcher settings and picks the configuration path.
 */
#include "events/service/settings.h"

#include "model/config/config.h"

namespace zendrels::events::service {

// A path set to the empty string still counts as set and is returned.
std::string Settings::ConfigFilePath() const {
  return configPath ? *configPath : config::ConfigPath();
}

// The search path, configuration path, stop token and timeout keep their defaults.
Settings SettingsFor(const events::Machine& machine) {
  Settings s;
  s.env = machine.env;
  s.parser = procparser::NewParser();
  s.root = machine.root;
  s.busAddress = machine.systemBusAddress;
  s.clock = machine.clock;
  s.removeFile = machine.removeFile;
  return s;
}

Settings DefaultSettings() {
  return SettingsFor(*RealMachine());
}

}  // namespace zendrels::events::service
