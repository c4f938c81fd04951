// Event delivery as the agent sees it: the wire form of an event request, the registry
// cold start, and an agent that is missing, failing or silent.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;

// Runs the plugin against a simulated agent and checks which event requests reach it, in what
// bytes, and what happens when the agent fails them. A test starts the simulator first, then the
// plugin, and waits for an arrival or a log line. Where the number of requests matters, the plugin
// is stopped before counting, so that a late repeat is caught. DeliveryConfig takes events as a
// comma-separated list without brackets, while a non-empty extra needs a leading comma. Its
// cold-start delays of one and two seconds fit well within the ten-second waits.
std::string DeliveryConfig(const std::string& events, const std::string& extra = "") {
  return R"({"pluginPath": {"shutdown": "/zendrels/shutdown", "wmi": "/zendrels/wmi",
             "reloadConfig": "/zendrels/config/refresh"},
     "agentPath": {"data": "/zendrels/data"}, "logLevel": "DEBUG",
     "registryColdstartDelaySec": 1, "registryPluginAPIpath": "/zendrels/registry",
     "filesystemColdstartDelaySec": 2, "filesystemPluginAPIpath": "/zendrels/fso")" +
         extra + R"(, "events": [)" + events + "]}";
}

// Three cases in one list: "a" ends in two backslashes once the JSON is decoded, and they must be
// gone from the key sent; "b" is a bare root, sent without key or values; "c" asks for no snapshot
// and must not appear.
const std::string kRegistryEvents = R"(
  {"name": "a", "type": "registry", "sendSnapShotOnStartUp": true,
   "api": {"path": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\\\", "valueNames": ["Version"]}},
  {"name": "b", "type": "registry", "sendSnapShotOnStartUp": true, "api": {"path": "HKEY_USERS"}},
  {"name": "c", "type": "registry", "api": {"path": "HKEY_USERS\\quiet"}})";

class DeliveryTest : public PluginFixture {
 protected:
  void StartPlugin(const std::string& cfg) { LaunchPlugin(cfg); }
  // Hides the base method to give every stop here the same five-second limit, which also covers a
  // stop with a delivery still unanswered.
  void StopPlugin() { PluginFixture::StopPlugin(5s); }
};

TEST_F(DeliveryTest, RegistryColdStartIsOneByteExactRequest) {
  StartSim();
  StartPlugin(DeliveryConfig(kRegistryEvents));
  ASSERT_TRUE(sim_->WaitForEvents(1, 10s)) << Log();
  StopPlugin();
  auto events = sim_->Events();
  ASSERT_EQ(events.size(), 1u) << "one message for the generation, none repeated";
  // Content-Length is 0 because the event data travels in the Task-Body header. Both snapshot keys
  // share one array there, in configuration order.
  EXPECT_EQ(
      events[0].raw,
      "POST /zendrels/data HTTP/1.1\r\n"
      "Host: \r\n"
      "User-Agent: longRunningPlugin\r\n"
      "Content-Length: 0\r\n"
      "Talvex-Plugin-Persist-Data: false\r\n"
      "Talvex-Plugin-Resource-Path: /zendrels/registry\r\n"
      R"(Talvex-Plugin-Task-Body: [{"root":"HKEY_LOCAL_MACHINE","key":"SOFTWARE\\Vendor\\App",)"
      R"("values":["Version"]},{"root":"HKEY_USERS"}])"
      "\r\n"
      "X-Request-Id: zendrel-plugin\r\n"
      "\r\n");
}

// The file-system event serves as the clock: its arrival at two seconds shows that the registry's
// one second has passed with nothing sent.
TEST_F(DeliveryTest, NoRegistryColdStartWithoutSnapshotKeys) {
  StartSim();
  // The file-system cold start comes a second after the registry one would have.
  StartPlugin(DeliveryConfig(R"({"name": "c", "type": "registry", "api": {"path": "HKEY_USERS"}},
    {"name": "logs", "type": "filesystem", "sendSnapShotOnStartUp": true, "api": {"path": "/var/log/"}})"));
  ASSERT_TRUE(sim_->WaitForEvents(1, 10s)) << Log();
  StopPlugin();
  auto events = sim_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].resourcePaths, std::vector<std::string>{"/zendrels/fso"});
}

TEST_F(DeliveryTest, FailedAnswerIsLoggedAndNotRetried) {
  agentsim::Options opts;
  opts.status = 500;
  StartSim(opts);
  StartPlugin(DeliveryConfig(kRegistryEvents));
  ASSERT_TRUE(Eventually([&] {
    return LogHas("Event registry sent to agentCore. Recieved response 500");
  })) << Log();
  // Stopping first closes the window for a retry, so a count of one means the 500 was final.
  StopPlugin();
  EXPECT_EQ(sim_->EventCount(), 1u);
}

TEST_F(DeliveryTest, MissingAgentSocketIsLoggedAndPluginCarriesOn) {
  agentsim::Options opts;
  // The simulator listens on another path, so the plugin finds nothing at the socket it was told
  // to dial.
  opts.pluginToAgentPath = P("elsewhere.sock");
  StartSim(opts);
  StartPlugin(DeliveryConfig(kRegistryEvents));
  ASSERT_TRUE(Eventually([&] { return LogHas("Error dialing to agentcore for event registry."); }))
      << Log();
  // A reload answered after the failed dial shows that the request server was not affected by it.
  auto reply = agentsim::SendControl(P("a2p.sock"), "/zendrels/config/refresh", "", 10s);
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_EQ(reply.value.response.Body.value_or(""), "RELOADED");
  StopPlugin();
}

TEST_F(DeliveryTest, SilentAgentHoldsNeitherReloadNorStop) {
  agentsim::Options opts;
  opts.neverAnswer = true;
  StartSim(opts);
  // A process watcher sends its full table at once; the agent never answers it.
  StartPlugin(
      DeliveryConfig(R"({"name": "perfProcess", "type": "process", "sendSnapShotOnStartUp": true,
      "api": {"alertServices": ["sleep"], "pollingIntervalInSec": 1}})"));
  ASSERT_TRUE(sim_->WaitForEvents(1, 10s)) << Log();

  // The first delivery is still waiting for its answer at this point, so a reload that waited for
  // it would run into the ten-second limit.
  auto reply = agentsim::SendControl(P("a2p.sock"), "/zendrels/config/refresh", "", 10s);
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_EQ(reply.value.response.Body.value_or(""), "RELOADED");
  EXPECT_TRUE(
      Eventually([&] { return LogHas("Config reloaded. new client context started"); }, 10s))
      << Log();
  // The count runs from the simulator's start: one event from the first generation and one from
  // the second.
  ASSERT_TRUE(sim_->WaitForEvents(2, 10s)) << "the new generation delivers again";
  StopPlugin();
}

}  // namespace
}  // namespace zendrels::testing
