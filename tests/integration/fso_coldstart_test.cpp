// The file-system cold start as the agent sees it: one message per generation that has
// paths marked for a start-up snapshot, sent the configured delay after the watchers
// start, and none otherwise. A registry cold start with a longer delay serves as the
// marker that the file-system message's moment has passed.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;

struct ColdStartSettings {
  int fsoDelaySec = 1;
  int registryDelaySec = 2;
  std::string snapshotPath = "/var/log/";
  bool snapshot = true;
  bool marker = true;
};

std::string ColdStartConfig(const ColdStartSettings& s) {
  std::string events = R"({"name": "logs", "type": "filesystem", "pluginPaths": ["/plugin/logs"],
        "api": {"path": ")" +
                       s.snapshotPath + R"("}, "sendSnapShotOnStartUp": )" +
                       (s.snapshot ? "true" : "false") + R"(},
      {"name": "etc", "type": "filesystem", "pluginPaths": ["/plugin/etc"], "api": {"path": "/etc/"}})";
  if (s.marker) {
    events += R"(,
      {"name": "marker", "type": "registry", "api": {"path": "HKEY_USERS\\marker"},
       "sendSnapShotOnStartUp": true})";
  }
  return R"({"pluginPath": {"shutdown": "/zendrels/shutdown", "wmi": "/zendrels/wmi",
             "reloadConfig": "/zendrels/config/refresh"},
     "agentPath": {"data": "/zendrels/data"}, "logLevel": "DEBUG",
     "filesystemColdstartDelaySec": )" +
         std::to_string(s.fsoDelaySec) + R"(, "filesystemPluginAPIpath": ")" + kFsoPath + R"(",
     "registryColdstartDelaySec": )" +
         std::to_string(s.registryDelaySec) + R"(, "registryPluginAPIpath": ")" + kRegistryPath +
         R"(",
     "events": [)" +
         events + "]}";
}

class FsoColdStartTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    StartSim();
  }
  void TearDown() override {
    if (proc_) StopPlugin(10s);
    PluginFixture::TearDown();
  }

  void WriteConfig(const ColdStartSettings& s) {
    std::ofstream(P("cfg.json")) << ColdStartConfig(s);
  }
  void StartPlugin(const ColdStartSettings& s) { LaunchPlugin(ColdStartConfig(s)); }

  static void ExpectColdStart(const agentsim::ReceivedEvent& ev, const std::string& body) {
    EXPECT_EQ(ev.target, "/zendrels/data");
    EXPECT_EQ(ev.requestId, "zendrel-plugin");
    EXPECT_EQ(ev.headers.count("Talvex-Plugin-Broker-Path"), 0u) << ev.raw;
    EXPECT_EQ(ev.taskBody, body);
  }
};

TEST_F(FsoColdStartTest, OneMessageAfterTheDelay) {
  const Time started = Time::Now();
  StartPlugin(ColdStartSettings{});
  ASSERT_TRUE(sim_->WaitForEvents(2, 20s)) << Log();
  const auto fso = Sent(kFsoPath);
  ASSERT_EQ(fso.size(), 1u) << Log();
  ExpectColdStart(fso[0], R"(["/var/log/"])");
  EXPECT_GE(fso[0].received.ToTimePoint() - started.ToTimePoint(), 1s);
  EXPECT_EQ(Sent(kRegistryPath).size(), 1u) << "the marker";
  EXPECT_NE(Log().find(R"(Sending coldstart fso: ["/var/log/"])"), std::string::npos);
}

TEST_F(FsoColdStartTest, NoMessageWithoutSnapshotPaths) {
  ColdStartSettings s;
  s.snapshot = false;
  StartPlugin(s);
  ASSERT_TRUE(sim_->WaitForEvents(1, 20s)) << Log();
  EXPECT_EQ(Sent(kRegistryPath).size(), 1u) << "the marker";
  EXPECT_TRUE(Sent(kFsoPath).empty());
}

TEST_F(FsoColdStartTest, ReloadWithinTheDelaySendsBothGenerationsMessages) {
  ColdStartSettings first;
  // Room for the reload to come within the delay on a loaded machine.
  first.fsoDelaySec = 4;
  first.marker = false;
  StartPlugin(first);

  // The new generation brings its own path and the marker, after its own message.
  ColdStartSettings second = first;
  second.snapshotPath = "/srv/new/";
  second.marker = true;
  second.registryDelaySec = 5;
  WriteConfig(second);
  auto reply = agentsim::SendControl(P("a2p.sock"), "/zendrels/config/refresh", "");
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_NE(reply.value.raw.find("RELOADED"), std::string::npos) << reply.value.raw;
  ASSERT_EQ(sim_->EventCount(), 0u) << "the reload must come within the delay";

  ASSERT_TRUE(sim_->WaitForEvents(3, 20s)) << Log();
  const auto fso = Sent(kFsoPath);
  ASSERT_EQ(fso.size(), 2u) << Log();
  // Each cold start is a task of its own; two due within moments of each other may reach
  // the agent in either order.
  const bool oldFirst = fso[0].taskBody == R"(["/var/log/"])";
  ExpectColdStart(fso[oldFirst ? 0 : 1], R"(["/var/log/"])");
  ExpectColdStart(fso[oldFirst ? 1 : 0], R"(["/srv/new/"])");
  EXPECT_EQ(Sent(kRegistryPath).size(), 1u) << "the marker";
}

}  // namespace
}  // namespace zendrels::testing
