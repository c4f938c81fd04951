// Live file-system watching as the agent sees it, with "filesystemWatchEnabled" on: a
// change under a configured folder becomes that folder's configured event, a change
// elsewhere becomes nothing, a folder that is removed and made again goes the
// removed-object way, and each generation's watcher ends with it. With the member off the
// plugin sends the cold start and nothing else, as without the member at all.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kD = "/plugin/d";
const std::string kE = "/plugin/e";

struct WatchSettings {
  std::optional<bool> watch = true;  // nullopt: the member left out
  int pollingMs = 200;
  bool coldStart = false;
  int markerDelaySec = 0;  // > 0: a registry cold start this long after the start
};

class FsoWatchTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    fs::create_directories(P("d/sub"));
    fs::create_directories(P("e"));
    fs::create_directories(P("outside"));
    StartSim();
  }
  void TearDown() override {
    if (proc_) StopPlugin(10s);
    PluginFixture::TearDown();
  }

  std::string ConfigText(const WatchSettings& s) const {
    std::string text = R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
        "reloadConfig": "/zendrels/config/refresh"},
      "agentPath": {"data": "/zendrels/data"}, "logLevel": "DEBUG",
      "filesystemColdstartDelaySec": 0, "filesystemPluginAPIpath": ")" +
                       kFsoPath + R"(",
      "filesystemPollingIntervalMilSec": )" +
                       std::to_string(s.pollingMs) + ",";
    if (s.watch)
      text += std::string(R"("filesystemWatchEnabled": )") + (*s.watch ? "true" : "false") + ",";
    if (s.markerDelaySec > 0) {
      text += R"("registryColdstartDelaySec": )" + std::to_string(s.markerDelaySec) +
              R"(, "registryPluginAPIpath": ")" + kRegistryPath + R"(",)";
    }
    text += R"("events": [
        {"name": "d", "type": "filesystem", "pluginPaths": [")" +
            kD + R"("], "api": {"path": ")" + P("d/") + R"("}, "sendSnapShotOnStartUp": )" +
            (s.coldStart ? "true" : "false") + R"(},
        {"name": "e", "type": "filesystem", "pluginPaths": [")" +
            kE + R"("], "api": {"path": ")" + P("e") + R"("}})";
    if (s.markerDelaySec > 0) {
      text += R"(, {"name": "marker", "type": "registry", "api": {"path": "HKEY_USERS\\m"},
                   "sendSnapShotOnStartUp": true})";
    }
    return text + "]}";
  }
  void WriteConfig(const WatchSettings& s) const { std::ofstream(P("cfg.json")) << ConfigText(s); }

  void StartPlugin(const WatchSettings& s) {
    LaunchPlugin(ConfigText(s));
    if (s.watch.value_or(false)) WaitWatching(1);
  }

  // Until the n-th generation's watcher has set up its watches.
  void WaitWatching(std::size_t n) {
    ASSERT_TRUE(Eventually([&] { return LogCount("fso watching 2 paths in") >= n; })) << Log();
  }

  // Waits for the n-th event to `resourcePath`; true when it came within `within`.
  bool WaitSent(const std::string& resourcePath, std::size_t n, std::chrono::milliseconds within) {
    return Eventually([&] { return Sent(resourcePath).size() >= n; }, within);
  }

  // The body is the configured event as the plugin holds it.
  void ExpectFolderEvent(const agentsim::ReceivedEvent& ev, const std::string& name,
                         const std::string& path) {
    EXPECT_EQ(ev.target, "/zendrels/data");
    const auto body = nlohmann::json::parse(ev.taskBody, nullptr, false);
    ASSERT_TRUE(body.is_object()) << ev.taskBody;
    EXPECT_EQ(body.value("name", ""), name) << ev.taskBody;
    EXPECT_EQ(body.value("type", ""), "filesystem") << ev.taskBody;
    EXPECT_EQ(body["api"].value("path", ""), path) << ev.taskBody;
  }

  void Reload() {
    auto reply = agentsim::SendControl(P("a2p.sock"), "/zendrels/config/refresh", "");
    ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
    ASSERT_NE(reply.value.raw.find("RELOADED"), std::string::npos) << reply.value.raw;
  }

  // Descriptors of the plugin that are inotify instances.
  std::size_t InotifyFds() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator("/proc/" + std::to_string(proc_->pid()) + "/fd", ec)) {
      std::error_code lec;
      if (fs::read_symlink(e.path(), lec).string() == "anon_inode:inotify") ++n;
    }
    return n;
  }
};

TEST_F(FsoWatchTest, ChangesUnderTheFolderAreSentAndChangesElsewhereAreNot) {
  StartPlugin(WatchSettings{});
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"create", [&] { std::ofstream(P("d/sub/f.txt")); }},
      {"write", [&] { std::ofstream(P("d/sub/f.txt"), std::ios::app) << "more"; }},
      {"remove", [&] { fs::remove(P("d/sub/f.txt")); }},
  };
  std::size_t sent = 0;
  for (const auto& step : steps) {
    step.change();
    ASSERT_TRUE(WaitSent(kD, ++sent, 2s)) << step.what << "\n" << Log();
    ExpectFolderEvent(Sent(kD).back(), "d", P("d/"));
  }

  // Outside every configured folder: nothing. E's event comes after anything the outside
  // change could have caused, so D's count is final once E's event is in.
  std::ofstream(P("outside/x")) << "x";
  std::ofstream(P("e/y")) << "y";
  ASSERT_TRUE(WaitSent(kE, 1, 2s)) << Log();
  ExpectFolderEvent(Sent(kE).back(), "e", P("e"));
  EXPECT_EQ(Sent(kD).size(), sent) << Log();
}

TEST_F(FsoWatchTest, WithoutTheMemberOnlyTheColdStart) {
  for (std::optional<bool> member : {std::optional<bool>(), std::optional<bool>(false)}) {
    SCOPED_TRACE(member ? "false" : "left out");
    WatchSettings s;
    s.watch = member;
    s.coldStart = true;
    s.markerDelaySec = 3;
    StartPlugin(s);
    ASSERT_TRUE(WaitSent(kFsoPath, 1, 10s)) << Log();
    std::ofstream(P("d/f.txt")) << "x";
    fs::remove(P("d/f.txt"));
    std::ofstream(P("e/g.txt")) << "y";
    ASSERT_EQ(sim_->EventCount(), 1u) << "the changes must come before the marker";
    ASSERT_TRUE(WaitSent(kRegistryPath, 1, 20s)) << Log();
    EXPECT_EQ(sim_->EventCount(), 2u) << "the cold start and the marker";
    EXPECT_EQ(InotifyFds(), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(FsoWatchTest, RemovedFolderIsReportedThenWatchedAgainWhenRemade) {
  WatchSettings s;
  s.pollingMs = 500;
  StartPlugin(s);
  const auto removed = std::chrono::steady_clock::now();
  fs::remove_all(P("d"));
  ASSERT_TRUE(Eventually([&] {
    return Log().find("fso object has been removed: " + P("d")) != std::string::npos;
  })) << Log();
  // At once, and once more after one polling interval.
  ASSERT_TRUE(WaitSent(kD, 2, 5s)) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - removed, 500ms);
  EXPECT_NE(Log().find("subscribed to missed fso: " + P("d")), std::string::npos);

  fs::create_directories(P("d/new"));
  ASSERT_TRUE(WaitSent(kD, 3, 2s)) << Log();
  // The remade folder's tree is watched, its new subfolder included.
  ASSERT_TRUE(Eventually(
      [&] {
        std::ofstream(P("d/new/f.txt")) << "x";
        return Sent(kD).size() >= 4;
      },
      5s))
      << Log();
  for (const auto& ev : Sent(kD)) ExpectFolderEvent(ev, "d", P("d/"));
}

TEST_F(FsoWatchTest, EachGenerationHasOneWatcherAndAReloadCanTurnItOff) {
  StartPlugin(WatchSettings{});
  EXPECT_EQ(InotifyFds(), 1u);
  Reload();
  WaitWatching(2);
  Reload();
  WaitWatching(3);
  EXPECT_TRUE(Eventually([&] { return InotifyFds() == 1u; })) << "earlier generations' are closed";
  std::ofstream(P("d/f.txt")) << "x";
  ASSERT_TRUE(WaitSent(kD, 1, 2s)) << Log();
  std::ofstream(P("e/g.txt")) << "y";
  ASSERT_TRUE(WaitSent(kE, 1, 2s)) << Log();
  EXPECT_EQ(Sent(kD).size(), 1u) << "one watcher, one event";

  WatchSettings off;
  off.watch = false;
  WriteConfig(off);
  Reload();
  EXPECT_TRUE(Eventually([&] { return InotifyFds() == 0u; }));
}

}  // namespace
}  // namespace zendrels::testing
