// The opt-in status route: off unless `pluginPath.status` names it, and then the process's
// figures and each watcher's cycle, delivery counts and last error as JSON.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

// A process watcher that sends a full table every second, and a registry event that no
// watcher on Linux can run.
std::string StatusConfig(const std::string& statusMember) {
  return R"({"pluginPath": {"shutdown": "/zendrels/shutdown", "wmi": "/zendrels/wmi",
             "reloadConfig": "/zendrels/config/refresh")" +
         statusMember + R"(},
             "agentPath": {"data": "/zendrels/data"}, "logLevel": "INFO",
             "events": [
               {"name": "perfProcess", "type": "process", "pluginPaths": ["/perf"],
                "api": {"pollingIntervalInSec": 1, "sendFullSnapshotInSeconds": 1}},
               {"name": "key", "type": "registry", "pluginPaths": ["/reg"],
                "api": {"path": "HKEY_LOCAL_MACHINE\\SOFTWARE\\X"}}]})";
}

class StatusRouteTest : public PluginFixture {
 protected:
  static std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  }
  // The answer's status line and its body parsed (null when the body is not JSON).
  std::pair<std::string, nlohmann::json> Ask(const std::string& path) {
    const std::string answer = Exchange(Get(path), false);
    const auto line_end = answer.find("\r\n");
    const auto body_at = answer.find("\r\n\r\n");
    nlohmann::json body;
    if (body_at != std::string::npos) {
      body = nlohmann::json::parse(answer.substr(body_at + 4), nullptr, false);
    }
    return {answer.substr(0, line_end), body};
  }
  static const nlohmann::json* Watcher(const nlohmann::json& doc, const std::string& name) {
    for (const auto& w : doc["watchers"]) {
      if (w["name"] == name) return &w;
    }
    return nullptr;
  }
};

TEST_F(StatusRouteTest, ReportsProcessAndWatcherFigures) {
  StartSim();
  LaunchPlugin(StatusConfig(R"(, "status": "/zendrels/status")"));

  nlohmann::json doc;
  ASSERT_TRUE(Eventually([&] {
    auto [line, body] = Ask("/zendrels/status");
    if (line != "HTTP/1.1 200 OK" || !body.is_object()) return false;
    doc = body;
    const auto* perf = Watcher(doc, "perfProcess");
    return perf != nullptr && (*perf)["sent"].get<int>() >= 2 && (*perf)["cycles"].get<int>() >= 2;
  })) << doc.dump(2)
      << Log();

  EXPECT_EQ(doc["version"], "1.0.1034");
  EXPECT_GE(doc["uptimeSec"].get<int>(), 0);
  EXPECT_GT(doc["rssBytes"].get<long>(), 1 << 20);
  EXPECT_GT(doc["threads"].get<int>(), 2);
  EXPECT_GT(doc["openFiles"].get<int>(), 2);

  const auto& perf = *Watcher(doc, "perfProcess");
  EXPECT_EQ(perf["kind"], "process");
  EXPECT_EQ(perf["source"], "polling");
  EXPECT_TRUE(perf["lastCycleAt"].is_string()) << perf.dump();
  EXPECT_GE(perf["lastCycleMs"].get<int>(), 0);
  EXPECT_EQ(perf["dropped"], 0);
  EXPECT_EQ(perf["spooled"], 0);
  EXPECT_EQ(perf["lastError"], "");
  EXPECT_TRUE(perf["lastErrorAt"].is_null());
  // What the agent received is what the figures say was sent, give or take one in flight.
  const auto received = Sent("/perf").size();
  EXPECT_LE(perf["sent"].get<std::size_t>(), received + 1);

  // A watcher that could not start says why, and when.
  const auto* key = Watcher(doc, "key");
  ASSERT_NE(key, nullptr) << doc.dump(2);
  EXPECT_EQ((*key)["kind"], "registry");
  EXPECT_TRUE((*key)["lastCycleAt"].is_null());
  EXPECT_NE((*key)["lastError"].get<std::string>().find("unsupported event type: registry"),
            std::string::npos);
  EXPECT_TRUE((*key)["lastErrorAt"].is_string());
  StopPlugin(std::chrono::seconds(5));
}

TEST_F(StatusRouteTest, CountsWhatTheAgentDidNotTake) {
  // The agent's logger socket is there, its event socket is not.
  auto logger = pipes::CreatePipe(P("logger.sock"), pipes::PipeConfig{});
  ASSERT_TRUE(logger.ok());
  LaunchPlugin(StatusConfig(R"(, "status": "/zendrels/status")"));
  nlohmann::json perf;
  ASSERT_TRUE(Eventually([&] {
    auto [line, body] = Ask("/zendrels/status");
    const auto* w = body.is_object() ? Watcher(body, "perfProcess") : nullptr;
    if (w == nullptr) return false;
    perf = *w;
    return perf["dropped"].get<int>() >= 1;
  })) << perf.dump(2)
      << Log();
  EXPECT_EQ(perf["sent"], 0);
  EXPECT_NE(perf["lastError"].get<std::string>().find("the agent did not take"), std::string::npos);
  EXPECT_TRUE(perf["lastErrorAt"].is_string());
  StopPlugin(std::chrono::seconds(5));
}

TEST_F(StatusRouteTest, NoRouteWithoutTheMember) {
  auto logger = pipes::CreatePipe(P("logger.sock"), pipes::PipeConfig{});
  ASSERT_TRUE(logger.ok());
  for (const char* member : {"", R"(, "status": "")"}) {
    SCOPED_TRACE(member);
    LaunchPlugin(StatusConfig(member));
    EXPECT_EQ(Ask("/zendrels/status").first, "HTTP/1.1 404 Not Found");
    // The printed configuration is as it was before the member existed.
    EXPECT_TRUE(
        LogHas("Loaded config: {{/zendrels/shutdown /zendrels/wmi /zendrels/config/refresh} "))
        << Log();
    StopPlugin(std::chrono::seconds(5));
    std::filesystem::remove(P("plugin.log"));
  }
}

}  // namespace
}  // namespace zendrels::testing
