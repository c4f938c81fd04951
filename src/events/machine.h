#pragma once
// The machine the watchers look at: where its /proc, its /sys, its unit files and package
// databases and its system bus are, the clock they keep time by and the runner of its
// programs. The generation makes one from the configuration and hands it to every watcher
// through its arguments; tests build their own, with a fixture tree and a clock they drive.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/base/time.h"
#include "common/env/env.h"

namespace zendrels::events {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock.
  virtual Time Now() const = 0;
  // The steady clock; never the zero point.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // Waits for d unless the token fires first; true when the full time passed.
  virtual bool Sleep(std::chrono::steady_clock::duration d, std::stop_token token) = 0;
};

// The wall clock and a cancellable real sleep.
std::shared_ptr<Clock> SystemClock();

struct Machine {
  // Put in front of every path of the machine's own tree (unit folders, package
  // databases, "/run/systemd/system"); empty when the tree is this process's own.
  std::string root;
  std::string procDir = "/proc";
  std::string sysDir = "/sys";
  std::string systemBusAddress;
  // The watchers' timing: the polls' sleeps, the process watcher's full tables, the
  // service watcher's settling and the times in its records.
  std::shared_ptr<Clock> clock;
  // Runs the watchers' programs (the service listings, the package queries).
  std::shared_ptr<Env> env;
  // Removes a file; 0 or the errno of the failure. Files of the plugin's own (its
  // snapshots), so a delete that fails can be shown without a read-only file system.
  std::function<int(const std::string&)> removeFile;

  std::string Path(std::string_view path) const { return root + std::string(path); }
};

// The machine whose root is mounted at hostRoot; "" or "/" is this process's own, read
// exactly as without the setting.
std::shared_ptr<const Machine> MachineAt(const std::string& hostRoot);

// This process's own machine.
std::shared_ptr<const Machine> RealMachine();

}  // namespace zendrels::events
