// The plugin on hosts unlike the build machine: the oldest supported kernel (a seccomp
// filter answers ENOSYS to every system call newer than it, as that kernel does), a parent
// whose filter refuses clone3 with EPERM, and a host whose shared libraries the program
// never sees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;

const std::string kLauncher = ZR_LAUNCHER;

std::string ForeignHostConfig(const std::string& events) {
  return R"({"pluginPath": {"shutdown": "/zendrels/shutdown", "wmi": "/zendrels/wmi",
             "reloadConfig": "/zendrels/config/refresh"},
     "agentPath": {"data": "/zendrels/data"}, "logLevel": "DEBUG",
     "registryColdstartDelaySec": 1, "registryPluginAPIpath": "/zendrels/registry",
     "filesystemColdstartDelaySec": 1, "filesystemPluginAPIpath": "/zendrels/fso",
     "events": [)" +
         events + "]}";
}

// One watcher of each kind, each reporting under a path of its own.
const std::string kEveryPoller = R"(
  {"name": "proc", "type": "process", "pluginPaths": ["/t/process"], "sendSnapShotOnStartUp": true,
   "api": {"alertServices": ["sleep"], "pollingIntervalInSec": 1}},
  {"name": "disk", "type": "disk", "pluginPaths": ["/t/disk"], "api": {"pollingIntervalInSec": 1}},
  {"name": "sw", "type": "linuxInstalledSoftware", "pluginPaths": ["/t/software"],
   "api": {"pollingIntervalInSec": 1}},
  {"name": "svc", "type": "service", "pluginPaths": ["/t/service"],
   "api": {"pollingIntervalInSec": 1, "thresholdServiceInSec": 1}},
  {"name": "reg", "type": "registry", "sendSnapShotOnStartUp": true,
   "api": {"path": "HKEY_USERS"}},
  {"name": "fso", "type": "filesystem", "sendSnapShotOnStartUp": true,
   "api": {"path": "/var/log/"}})";

class ForeignHostTest : public PluginFixture {
 protected:
  bool Reported(const std::string& path) const {
    for (const auto& ev : sim_->Events()) {
      for (const auto& p : ev.resourcePaths) {
        if (p == path) return true;
      }
    }
    return false;
  }

  // Whether this host lets the launcher set up `args` at all: qemu-user, for one, cannot
  // install a guest's seccomp filter.
  bool CanLaunch(std::vector<std::string> args) {
    args.insert(args.begin(), kLauncher);
    args.insert(args.end(), {"--", "/bin/true"});
    TestProcess probe(args, dir_);
    const auto status = probe.Wait(10s);
    EXPECT_TRUE(status.has_value());
    if (status == 77) return false;
    EXPECT_EQ(status, 0) << probe.Stderr();
    return true;
  }

  std::string Control(const std::string& route, std::chrono::seconds budget = 30s) {
    auto reply = agentsim::SendControl(P("a2p.sock"), route, "", budget);
    EXPECT_TRUE(reply.ok()) << ErrorText(reply.err);
    return reply.ok() ? reply.value.raw : std::string();
  }
};

// Every system call newer than the oldest supported kernel has a way around it: the whole
// life of the plugin runs with all of them refused.
TEST_F(ForeignHostTest, OlderKernelRunsEveryPollerReloadErrorAnswerAndShutdown) {
  if (!CanLaunch({"--kernel", ZR_OLDEST_KERNEL})) GTEST_SKIP() << "no seccomp filter here";
  launcher_ = {kLauncher, "--kernel", ZR_OLDEST_KERNEL, "--"};
  StartSim();
  LaunchPlugin(ForeignHostConfig(kEveryPoller));
  EXPECT_TRUE(Eventually([&] { return LogHas("This kernel has no getrandom"); })) << Log();
  for (const char* path : {"/t/process", "/zendrels/registry", "/zendrels/fso"}) {
    EXPECT_TRUE(Eventually([&] { return Reported(path); }, 30s)) << "no event on " << path;
  }
  // The other watchers report changes only (the number of disks, the package list) or
  // need systemd, which a container may lack: of them, a whole poll is asked for; the
  // package listing's command was started, read and reaped.
  for (const char* line : {"Received event in default {disk", "Installed Softwares collected"}) {
    EXPECT_TRUE(Eventually([&] { return LogHas(line); }, 30s)) << line;
  }
  EXPECT_TRUE(Eventually([&] {
    return LogHas("Received event in default {svc") ||
           LogHas("Unable to take current linux service snapshot Unsupported service manager");
  }));
  const std::string reloaded = Control("/zendrels/config/refresh");
  EXPECT_NE(reloaded.find("RELOADED"), std::string::npos) << reloaded;
  EXPECT_TRUE(Eventually([&] { return LogHas("Config reloaded. new client context started"); }))
      << Log();

  // The frames of an error answer are resolved in a helper process.
  const std::string error = Exchange("this is not http\r\n\r\n", true, 30s);
  EXPECT_EQ(error.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << error;
  EXPECT_TRUE(std::regex_search(
      error, std::regex(R"(\t\t[^\n]*handleRequest[^\n]*\n\t[^\n]*server\.cpp:\d+\n)")))
      << error;

  EXPECT_NE(Control("/zendrels/shutdown").find("STOP NOW"), std::string::npos);
  EXPECT_EQ(proc_->Wait(20s), 0) << Log();
}

// A parent's filter that refuses clone3 with EPERM (where the C library falls back to clone
// only on ENOSYS) neither stops the plugin's threads nor the commands it runs.
class Clone3RefusedTest : public ForeignHostTest {
 protected:
  void StartReloadAndStop(const std::vector<std::string>& parent, const std::string& said) {
    launcher_ = {kLauncher};
    launcher_.insert(launcher_.end(), parent.begin(), parent.end());
    launcher_.push_back("--");
    StartSim();
    LaunchPlugin(ForeignHostConfig(kEveryPoller));
    ASSERT_TRUE(Eventually([&] { return Reported("/zendrels/registry"); }, 30s)) << Log();
    EXPECT_TRUE(LogHas("refuses clone3 with EPERM instead of ENOSYS")) << Log();
    EXPECT_TRUE(LogHas(said)) << Log();
    EXPECT_TRUE(Eventually([&] { return LogHas("Installed Softwares collected"); }, 30s))
        << "the package query's command did not run: " << Log();
    EXPECT_TRUE(Eventually([&] { return Reported("/t/process"); }, 30s));

    const std::string reloaded = Control("/zendrels/config/refresh");
    EXPECT_NE(reloaded.find("RELOADED"), std::string::npos) << reloaded;
    EXPECT_TRUE(Eventually([&] { return LogHas("Config reloaded. new client context started"); }))
        << Log();
    EXPECT_NE(Control("/zendrels/shutdown").find("STOP NOW"), std::string::npos);
    EXPECT_EQ(proc_->Wait(20s), 0) << Log();
  }
};

// The parent set no_new_privs, as libseccomp and systemd do for an unprivileged filter.
TEST_F(Clone3RefusedTest, StartsReloadsAndStopsUnderAParentWithNoNewPrivs) {
  if (!CanLaunch({"--eperm", "clone3"})) GTEST_SKIP() << "no seccomp filter here";
  StartReloadAndStop({"--eperm", "clone3"}, "answers ENOSYS for it, so threads");
}

// A privileged parent that set neither no_new_privs nor left CAP_SYS_ADMIN: the plugin
// sets no_new_privs itself, and the commands it runs still run.
TEST_F(Clone3RefusedTest, StartsReloadsAndStopsUnderAParentThatDroppedSysAdmin) {
  if (::geteuid() != 0) GTEST_SKIP() << "loading a filter without no_new_privs needs root";
  if (!CanLaunch({"--eperm", "clone3", "--no-sys-admin"})) GTEST_SKIP() << "no seccomp here";
  StartReloadAndStop({"--eperm", "clone3", "--no-sys-admin"},
                     "answers ENOSYS for it (with no_new_privs set");
}

// The static plugin runs with no shared library to be found: the library folders are
// empty in its own mount namespace, while the agent runs outside on the same sockets.
TEST_F(ForeignHostTest, StartsWithTheHostsSharedLibrariesOutOfSight) {
  if (!ZR_STATIC_PLUGIN) GTEST_SKIP() << "this build links the plugin dynamically";
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  // The control: a dynamically linked program cannot even be started there.
  {
    TestProcess control({kLauncher, "--hide-libs", "--", "/bin/true"}, dir_);
    const auto status = control.Wait(10s);
    ASSERT_TRUE(status.has_value());
    if (*status == 77) GTEST_SKIP() << "no mount namespace here: " << control.Stderr();
    ASSERT_EQ(*status, 127) << "/bin/true ran with the libraries hidden: " << control.Stderr();
  }
  launcher_ = {kLauncher, "--hide-libs", "--"};
  StartSim();
  LaunchPlugin(
      ForeignHostConfig(R"({"name": "reg", "type": "registry", "sendSnapShotOnStartUp": true,
                              "api": {"path": "HKEY_USERS"}})"));
  ASSERT_TRUE(sim_->WaitForEvents(1, 20s)) << Log();
  EXPECT_TRUE(Reported("/zendrels/registry"));
  EXPECT_NE(Control("/zendrels/shutdown").find("STOP NOW"), std::string::npos);
  EXPECT_EQ(proc_->Wait(20s), 0) << Log();
}

}  // namespace
}  // namespace zendrels::testing
