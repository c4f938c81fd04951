// The plugin in a container that reports its host: with hostRoot the records come from the
// host's tree mounted there (its unit files, its package database, its /proc); without it,
// from the plugin's own machine as always.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHostPackage =
    "Package: zr-hostpkg\nStatus: install ok installed\nMaintainer: Host Maker\n"
    "Architecture: all\nVersion: 1.2-3\nDescription: x\n";

class HostRootTest : public PluginFixture {
 protected:
  // A host's tree: one systemd unit, one installed package, one process.
  void MakeHost() {
    host_ = P("host");
    fs::create_directories(host_ + "/run/systemd/system");
    fs::create_directories(host_ + "/lib/systemd/system");
    std::ofstream(host_ + "/lib/systemd/system/zr-host.service")
        << "[Service]\nExecStart=/usr/sbin/zr-hostd --daemon\nUser=hostuser\n";
    fs::create_directories(host_ + "/var/lib/dpkg");
    std::ofstream(host_ + "/var/lib/dpkg/status") << kHostPackage;
    fs::create_directories(host_ + "/proc/4242");
    std::ofstream(host_ + "/proc/4242/status")
        << "Name:\tzr-hostproc\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t4242\n";
    // systemctl asks the manager it can reach; the stand-in answers for the host's.
    fs::create_directories(P("bin"));
    fs::copy_file(std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bin/systemctl",
                  P("bin/systemctl"));
    std::ofstream(P("bin/systemctl.out")) << "  zr-host.service loaded active running Host\n";
  }

  void Launch(const std::string& hostRoot) {
    LaunchPlugin(R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
        "reloadConfig": "/zendrels/config/refresh"}, "agentPath": {"data": "/zendrels/data"},
        "logLevel": "DEBUG", )" +
                     (hostRoot.empty() ? std::string() : R"("hostRoot": ")" + hostRoot + "\", ") +
                     R"("events": [
        {"name": "services", "type": "service", "pluginPaths": ["/t/service"],
         "api": {"pollingIntervalInSec": 1, "thresholdServiceInSec": 1}},
        {"name": "proc", "type": "process", "pluginPaths": ["/t/process"],
         "sendSnapShotOnStartUp": true, "api": {"pollingIntervalInSec": 1}},
        {"name": "sw", "type": "linuxInstalledSoftware", "pluginPaths": ["/t/software"],
         "api": {"pollingIntervalInSec": 1}}]})",
                 {"PATH=" + P("bin") + ":/usr/bin:/bin"});
  }

  // The process watcher's start-up table.
  std::string ProcessTable() const {
    for (const auto& ev : Sent("/t/process")) return ev.taskBody;
    return {};
  }
  std::string Snapshot() const { return ReadWhole(P("service_snapshot.json")); }

  std::string host_;
};

TEST_F(HostRootTest, RecordsComeFromTheHostsTree) {
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg-query here";
  MakeHost();
  StartSim();
  Launch(host_ + "/");

  // The process table is the host's /proc: its one process and nothing of this machine.
  ASSERT_TRUE(Eventually([&] { return !ProcessTable().empty(); })) << Log();
  EXPECT_NE(ProcessTable().find(R"("name":"zr-hostproc")"), std::string::npos) << ProcessTable();
  EXPECT_EQ(ProcessTable().find(R"("processID":)" + std::to_string(::getpid())), std::string::npos);

  // The services: the host's unit file gives the record its command and user.
  ASSERT_TRUE(Eventually([&] {
    return Snapshot().find(R"("logOnAs":"hostuser")") != std::string::npos;
  })) << Log();
  EXPECT_NE(Snapshot().find(R"("executablePath":"/usr/sbin/zr-hostd --daemon")"), std::string::npos)
      << Snapshot();

  // The packages: a package installed in the host's database is a change of the host's.
  ASSERT_TRUE(Eventually([&] { return LogHas("Installed Softwares collected successfully"); }))
      << Log();
  std::ofstream(host_ + "/var/lib/dpkg/status.tmp")
      << kHostPackage
      << "\nPackage: zr-newpkg\nStatus: install ok installed\nMaintainer: Host Maker\n"
         "Architecture: all\nVersion: 0.1\nDescription: y\n";
  fs::rename(host_ + "/var/lib/dpkg/status.tmp", host_ + "/var/lib/dpkg/status");
  ASSERT_TRUE(Eventually([&] { return !Sent("/t/software").empty(); }, 20s)) << Log();
  EXPECT_TRUE(LogHas("zr-newpkg")) << Log();
  StopPlugin(5s);
}

// Without hostRoot the same tree means nothing: the plugin reads its own machine.
TEST_F(HostRootTest, AbsentReadsThisMachine) {
  MakeHost();
  StartSim();
  Launch("");
  ASSERT_TRUE(Eventually([&] { return !ProcessTable().empty(); })) << Log();
  EXPECT_EQ(ProcessTable().find("zr-hostproc"), std::string::npos);
  EXPECT_NE(ProcessTable().find(R"("name":"zendrels-plugin")"), std::string::npos)
      << "the plugin sees itself in this machine's /proc";
  ASSERT_TRUE(Eventually([&] { return fs::exists(P("service_snapshot.json")); })) << Log();
  EXPECT_EQ(Snapshot().find("hostuser"), std::string::npos) << Snapshot();
  StopPlugin(5s);
}

}  // namespace
}  // namespace zendrels::testing
