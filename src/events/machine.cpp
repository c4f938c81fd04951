#include "events/machine.h"

#include <unistd.h>

#include <cerrno>

#include "common/dbus/bus.h"
#include "common/sync/sync.h"

namespace zendrels::events {
namespace {

constexpr std::string_view kWellKnownSystemBus = "unix:path=/run/dbus/system_bus_socket";

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool Sleep(std::chrono::steady_clock::duration d, std::stop_token token) override {
    return SleepFor(d, std::move(token));
  }
};

int removeWithErrno(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// "/host/" and "/host" name the same tree; "/" is no root at all.
std::string rootPrefix(std::string hostRoot) {
  while (!hostRoot.empty() && hostRoot.back() == '/') hostRoot.pop_back();
  return hostRoot;
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::shared_ptr<const Machine> MachineAt(const std::string& hostRoot) {
  auto m = std::make_shared<Machine>();
  m->root = rootPrefix(hostRoot);
  m->procDir = m->root + "/proc";
  m->sysDir = m->root + "/sys";
  // A bus named in the environment is the one meant; otherwise the host's own socket
  // under its root.
  m->systemBusAddress = dbus::SystemBusAddress();
  if (!m->root.empty() && m->systemBusAddress == kWellKnownSystemBus) {
    m->systemBusAddress = "unix:path=" + m->root + "/run/dbus/system_bus_socket";
  }
  m->clock = SystemClock();
  m->env = NewEnv();
  m->removeFile = removeWithErrno;
  return m;
}

std::shared_ptr<const Machine> RealMachine() {
  return MachineAt("/");
}

}  // namespace zendrels::events
