// The service watcher as the agent sees it, on a machine of the test's making: a unit
// tree under the configured host root and the service tests' stand-in for systemctl on the
// PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceWatchTest : public PluginFixture {
 protected:
  // A systemd machine with one packaged unit, listed as running.
  void MakeMachine() {
    root_ = P("machine");
    fs::create_directories(root_ + "/run/systemd/system");
    fs::create_directories(root_ + "/lib/systemd/system");
    std::ofstream(root_ + "/lib/systemd/system/zr-demo.service")
        << "[Service]\nExecStart=-/usr/bin/zr-demo --serve\nUser=alice\n";
    fs::create_directories(P("bin"));
    fs::copy_file(std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bin/systemctl",
                  P("bin/systemctl"));
    std::ofstream(P("bin/systemctl.out")) << "  zr-demo.service loaded active running Demo\n";
  }

  void Launch() {
    LaunchPlugin(R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
        "reloadConfig": "/zendrels/config/refresh"}, "agentPath": {"data": "/zendrels/data"},
        "logLevel": "DEBUG", "hostRoot": ")" +
                     root_ + R"(", "events": [{"name": "services", "type": "service",
        "pluginPaths": ["/zendrels/service"],
        "api": {"pollingIntervalInSec": 1, "thresholdServiceInSec": 1}}]})",
                 {"PATH=" + P("bin") + ":/usr/bin:/bin"});
  }

  std::string Snapshot() const { return ReadWhole(P("service_snapshot.json")); }
  bool SnapshotHas(std::string_view text) const {
    return Snapshot().find(text) != std::string::npos;
  }
  std::size_t Cycles() const { return LogCount("Received event in default"); }

  std::string root_;
};

TEST_F(ServiceWatchTest, OverrideInEtcIsReportedAndSnapshotRewrittenOnlyWhenNeeded) {
  MakeMachine();
  StartSim();
  Launch();
  const std::string packaged = R"("executablePath":"/usr/bin/zr-demo --serve")";
  ASSERT_TRUE(Eventually([&] { return SnapshotHas(R"("logOnAs":"alice")"); })) << Log();
  EXPECT_TRUE(SnapshotHas(packaged)) << Snapshot();

  // Nothing changes: the file is left alone cycle after cycle.
  struct stat before {};
  ASSERT_EQ(::stat(P("service_snapshot.json").c_str(), &before), 0);
  const std::size_t cycles = Cycles();
  ASSERT_TRUE(Eventually([&] { return Cycles() >= cycles + 3; })) << Log();
  struct stat after {};
  ASSERT_EQ(::stat(P("service_snapshot.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Deleted, then edited by hand: written again each time.
  const std::string full = Snapshot();
  fs::remove(P("service_snapshot.json"));
  EXPECT_TRUE(Eventually([&] { return Snapshot() == full; })) << Log();
  std::ofstream(P("service_snapshot.json"), std::ios::trunc) << "{}";
  EXPECT_TRUE(Eventually([&] { return Snapshot() == full; })) << Log();
  EXPECT_TRUE(Sent("/zendrels/service").empty()) << "nothing changed on the machine";

  // An administrator's copy in /etc with another user, as systemd then runs it.
  fs::create_directories(root_ + "/etc/systemd/system");
  std::ofstream(root_ + "/etc/systemd/system/zr-demo.service.tmp")
      << "[Service]\nExecStart=/usr/bin/zr-demo --serve\nUser=bob\n";
  fs::rename(root_ + "/etc/systemd/system/zr-demo.service.tmp",
             root_ + "/etc/systemd/system/zr-demo.service");
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& ev : Sent("/zendrels/service")) {
          if (ev.taskBody.find(R"("logOnAs":"bob")") != std::string::npos) return true;
        }
        return false;
      },
      20s))
      << Log();
  EXPECT_TRUE(SnapshotHas(R"("logOnAs":"bob")")) << Snapshot();
  StopPlugin(5s);
}

}  // namespace
}  // namespace zendrels::testing
