#pragma once
// What the service watcher reaches outside itself: the listing programs (through Env), the
// parser, the machine's file tree (unit files, opened under its root) and bus, the
// configuration path it derives its snapshot files from, and the clock: the machine's
// (events/machine.h) plus what is the watcher's own. Tests hand in a fixture root, fake
// listing programs and a clock they drive.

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
#include "events/machine.h"

namespace zendrels::events::service {

// How long ago a change was seen is measured on the steady clock, so that a step of the
// wall clock neither holds pending changes back nor releases them early; only the times
// written into records come from the wall clock.
using SteadyTime = std::chrono::steady_clock::time_point;
using events::Clock;
using events::SystemClock;

struct Settings {
  std::shared_ptr<Env> env;
  std::shared_ptr<procparser::Parser> parser;
  // Put in front of every machine path ("/run/systemd/system", the unit trees); empty on
  // a real machine.
  std::string root;
  // The system bus to take services from (with serviceEventsRealtime).
  std::string busAddress;
  // Where "systemctl" and "initctl" are looked up, in the form of PATH; empty: the
  // process's own PATH.
  std::string searchPath;
  // The configuration file the snapshot paths derive from; unset: the one loaded at
  // start-up.
  std::optional<std::string> configPath;
  // The machine's; every Settings is made from a machine (SettingsFor), so there is one.
  std::shared_ptr<Clock> clock;
  // The machine's remover of files (Machine::removeFile).
  std::function<int(const std::string&)> removeFile;
  // The watcher's token: a listing program still running when it fires is killed.
  std::stop_token stop;
  // How long a listing program may run before its cycle counts as failed.
  std::chrono::steady_clock::duration commandTimeout = kCommandTimeout;

  std::string MachinePath(std::string_view path) const { return root + std::string(path); }
  std::string ConfigFilePath() const;
};

// What the watcher of `machine` starts with.
Settings SettingsFor(const events::Machine& machine);

// This process's own machine.
Settings DefaultSettings();

}  // namespace zendrels::events::service
