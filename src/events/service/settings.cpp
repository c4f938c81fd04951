/*
 * Supplies the settings a watcher runs with: a copy of the replacement a live ScopedSettings
 * installed, or else defaults built afresh on each call. The replacement is shared by the whole
 * process, so a scope opened on one thread changes what others get.
 */
#include "events/service/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/sync/sync.h"
#include "model/config/config.h"

namespace zendrels::events::service {
namespace {

class systemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::steady_clock::duration d, std::stop_token token) override {
    return SleepFor(d, std::move(token));
  }
};

int removeWithErrno(const std::string& path) {
  // errno means something only after a failed call, so success returns a plain 0.
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

std::mutex settings_mu;
std::optional<Settings> replaced;  // guarded by settings_mu

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

std::string Settings::ConfigFilePath() const {
  return configPath ? *configPath : config::ConfigPath();
}

Settings DefaultSettings() {
  Settings s;
  s.env = NewEnv();
  s.parser = procparser::NewParser();
  s.clock = SystemClock();
  s.removeFile = removeWithErrno;
  // Whole-process tests run the plugin against a machine of their own making.
  if (const char* root = std::getenv("ZENDRELS_MACHINE_ROOT")) s.root = root;
  return s;
}

Settings CurrentSettings() {
  {
    // Held through the copy, since a scope on another thread may overwrite the value.
    std::lock_guard lock(settings_mu);
    if (replaced) return *replaced;
  }
  return DefaultSettings();
}

ScopedSettings::ScopedSettings(Settings s) {
  std::lock_guard lock(settings_mu);
  // Scopes nest and must end in reverse order: after A then B, ending B restores A's settings.
  previous_ = std::exchange(replaced, std::move(s));
}

ScopedSettings::~ScopedSettings() {
  std::lock_guard lock(settings_mu);
  replaced = std::move(previous_);
}

}  // namespace zendrels::events::service
