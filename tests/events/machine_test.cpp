#include "events/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace zendrels::events {
namespace {

// Where each host root puts the trees the watchers read, and which bus it names: "/" and
// no root at all are this machine, read as without the setting.
TEST(MachineAt, PathsAndBusOfEachRoot) {
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  struct Case {
    std::string hostRoot, root, proc, sys, bus;
  };
  const Case cases[] = {
      {"", "", "/proc", "/sys", "unix:path=/run/dbus/system_bus_socket"},
      {"/", "", "/proc", "/sys", "unix:path=/run/dbus/system_bus_socket"},
      {"/host", "/host", "/host/proc", "/host/sys", "unix:path=/host/run/dbus/system_bus_socket"},
      {"/host//", "/host", "/host/proc", "/host/sys", "unix:path=/host/run/dbus/system_bus_socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostRoot);
    const auto m = MachineAt(c.hostRoot);
    EXPECT_EQ(m->root, c.root);
    EXPECT_EQ(m->Path("/etc/systemd/system"), c.root + "/etc/systemd/system");
    EXPECT_EQ(m->procDir, c.proc);
    EXPECT_EQ(m->sysDir, c.sys);
    EXPECT_EQ(m->systemBusAddress, c.bus);
    EXPECT_NE(m->clock, nullptr);
    EXPECT_NE(m->env, nullptr);
    EXPECT_TRUE(m->removeFile);
  }
  // A bus the environment names is the one meant, host root or not.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/elsewhere", 1);
  EXPECT_EQ(MachineAt("/host")->systemBusAddress, "unix:path=/elsewhere");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace zendrels::events
