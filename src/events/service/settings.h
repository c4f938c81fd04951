#pragma once
// What the service watcher reaches outside itself: programs and files (through Env), the
// parser, the machine's file tree, the configuration path it derives its snapshot files
// from, and the clock. On a real machine all of these are the machine's own; tests hand
// in a fixture root, fake listing programs and a clock they drive.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/base/time.h"
#include "common/env/env.h"
#include "common/parser/parser.h"

namespace zendrels::events::service {

// How long ago a change was seen is measured on the steady clock, so that a step of the
// wall clock neither holds pending changes back nor releases them early; only the times
// written into records come from the wall clock.
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock.
  virtual Time Now() const = 0;
  // The steady clock; never the zero point.
  virtual SteadyTime Steady() const = 0;
  // Waits for d unless the token fires first; true when the full time passed.
  virtual bool Sleep(std::chrono::steady_clock::duration d, std::stop_token token) = 0;
};

// The wall clock and a cancellable real sleep.
std::shared_ptr<Clock> SystemClock();

struct Settings {
  std::shared_ptr<Env> env;
  std::shared_ptr<procparser::Parser> parser;
  // Put in front of every machine path ("/run/systemd/system", the unit trees); empty on
  // a real machine.
  std::string root;
  // Where "systemctl" and "initctl" are looked up, in the form of PATH; empty: the
  // process's own PATH.
  std::string searchPath;
  // The configuration file the snapshot paths derive from; unset: the one loaded at
  // start-up.
  std::optional<std::string> configPath;
  std::shared_ptr<Clock> clock;
  // Removes a file; 0 or the errno of the failure. A seam so that a delete that fails can
  // be shown without a read-only file system.
  std::function<int(const std::string&)> removeFile;
  // The watcher's token: a listing program still running when it fires is killed.
  std::stop_token stop;
  // How long a listing program may run before its cycle counts as failed.
  std::chrono::steady_clock::duration commandTimeout = kCommandTimeout;

  std::string MachinePath(std::string_view path) const { return root + std::string(path); }
  std::string ConfigFilePath() const;
};

// The machine's own.
Settings DefaultSettings();

// The settings a watcher starts with: DefaultSettings() unless replaced.
Settings CurrentSettings();

// Replaces what CurrentSettings() returns for as long as it lives (tests).
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings s);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::optional<Settings> previous_;
};

}  // namespace zendrels::events::service
