// The CheckConfig command as a whole process: the effective configuration on success,
// start-up's own error text on failure, and nothing left on disk either way.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "integration/test_process.h"

namespace zendrels::testing {
namespace {

namespace fs = std::filesystem;

class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("zr-check");
    fs::create_directories(Cfg(""));
    fs::create_directories(Cwd());
    fs::create_directories(Out());
  }
  void TearDown() override { fs::remove_all(root_); }

  // The configuration files, the working directory and the captured output each have
  // a folder of their own, so that anything the command leaves behind shows.
  std::string Cfg(const std::string& name) const { return root_ + "/cfg/" + name; }
  std::string Cwd() const { return root_ + "/cwd"; }
  std::string Out() const { return root_ + "/out"; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Cfg(name)) << text;
  }
  std::set<std::string> Listing(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }

  std::string root_;
};

TEST_F(CheckConfigTest, PrintsEffectiveConfigurationWithIncludesAndWritesNothing) {
  const std::string main_text = R"({
    "logLevel": "warn",
    "pluginPath": {"shutdown": "/zendrels/shutdown"},
    "events": [{"name": "assetDisk", "type": "disk"}],
    "includes": [")" + Cfg("extra.json") +
                                R"(", ")" + Cfg("missing.json") + R"(", ")" + Cfg("broken.json") +
                                R"("]
  })";
  Write("zendrels_agent_plugin_cfg.json", main_text);
  Write("extra.json", R"({"more": [{"name": "perfProcess", "type": "process"}]})");
  Write("broken.json", R"([{"name": "never", "type": "disk"}])");
  const std::set<std::string> before = Listing(Cfg(""));

  TestProcess proc({kPlugin, "CheckConfig", Cfg("zendrels_agent_plugin_cfg.json")}, Out(), Cwd());
  ASSERT_EQ(proc.Wait(), 0) << proc.Stderr();

  auto doc = nlohmann::json::parse(proc.Stdout());
  EXPECT_EQ(doc["logLevel"], "WARN");
  EXPECT_EQ(doc["pluginPath"]["shutdown"], "/zendrels/shutdown");
  ASSERT_EQ(doc["events"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["events"][0]["name"], "assetDisk");
  EXPECT_EQ(doc["events"][1]["name"], "perfProcess");
  // The loader's one default reaches events that came from an include too.
  EXPECT_EQ(doc["events"][1]["api"]["pollingIntervalInSec"], 10);

  const std::string err = proc.Stderr();
  EXPECT_TRUE(err.ends_with("\nconfiguration ok, 2 warnings\n")) << err;
  // The skipped includes say why, once each, with their place in the file.
  EXPECT_NE(err.find("warning: " + Cfg("zendrels_agent_plugin_cfg.json") +
                     ": includes[1]: include file " + Cfg("missing.json") + " cannot be read"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(": includes[2]: include file " + Cfg("broken.json") + " is skipped"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Couldn't"), std::string::npos) << err;

  // No log file (start-up would take the third argument, here the configuration file,
  // for its path), no snapshot, no socket.
  EXPECT_EQ(ReadWhole(Cfg("zendrels_agent_plugin_cfg.json")), main_text);
  EXPECT_EQ(Listing(Cfg("")), before);
  EXPECT_TRUE(Listing(Cwd()).empty());
}

TEST_F(CheckConfigTest, BrokenFileFailsWithStartupErrorText) {
  const struct {
    const char* what;
    const char* content;  // nullptr: no file at all
  } cases[] = {
      {"missing", nullptr},
      {"syntax error", "{\"events\": ["},
      {"wrong type", "{\"serviceLimit\": \"5\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Cfg("cfg.json"));
    if (c.content) Write("cfg.json", c.content);

    TestProcess check({kPlugin, "CheckConfig", Cfg("cfg.json")}, Out(), Cwd());
    ASSERT_EQ(check.Wait(), 1);
    EXPECT_EQ(check.Stdout(), "");

    // Start-up on the same file, for the text it prints before it exits.
    TestProcess startup({kPlugin, Cfg("cfg.json"), Out() + "/startup.log", Cwd() + "/a2p.sock",
                         Cwd() + "/p2a.sock", Cwd() + "/logger.sock"},
                        Out(), Cwd());
    ASSERT_EQ(startup.Wait(), 1);
    const std::string expected = startup.Stdout();
    ASSERT_EQ(expected.rfind("zendrels-plugin : Error while reading config: ", 0), 0u) << expected;

    // Once, naming the file, with a line end.
    EXPECT_TRUE(expected.ends_with("\n")) << expected;
    EXPECT_NE(expected.find(Cfg("cfg.json")), std::string::npos) << expected;
    EXPECT_EQ(check.Stderr(), expected);
    EXPECT_TRUE(Listing(Cwd()).empty());
  }
}

// Mistakes the loader accepts silently: one warning line each, with the member's path;
// the status stays 0 unless --strict.
TEST_F(CheckConfigTest, WarnsAboutWhatTheLoaderIgnores) {
  Write("list.json", "[]");
  Write("inc.json", R"({"a": [{"name": "x", "type": "service", "alertServics": []}]})");
  const struct {
    const char* what;
    std::string content;
    std::string warning;  // after "warning: FILE: "
  } cases[] = {
      {"misspelt member", R"({"logLevle": "debug"})", "logLevle: unknown member"},
      {"nested member", R"({"events": [{"type": "disk", "api": {"pollingIntervalSec": 5}}]})",
       "events[0].api.pollingIntervalSec: unknown member"},
      {"event type", R"({"events": [{"type": "disks"}]})",
       "events[0].type: event type \"disks\" is watched by no part"},
      {"level word", R"({"logLevel": "VERBOSE"})", "logLevel: unknown level \"VERBOSE\""},
      {"level number", R"({"logLevel": 3})", "logLevel: a level is a word in quotes"},
      {"level flag", R"({"logLevel": true})", "logLevel: a level is a word in quotes"},
      {"missing include", R"({"includes": [")" + Cfg("none.json") + R"("]})",
       "includes[0]: include file " + Cfg("none.json") + " cannot be read"},
      {"broken include", R"({"includes": [")" + Cfg("list.json") + R"("]})",
       "includes[0]: include file " + Cfg("list.json") + " is skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("cfg.json", c.content);
    for (bool strict : {false, true}) {
      std::vector<std::string> argv = {kPlugin, "CheckConfig", Cfg("cfg.json")};
      if (strict) argv.insert(argv.begin() + 2, "--strict");
      TestProcess proc(argv, Out(), Cwd());
      EXPECT_EQ(proc.Wait(), strict ? 1 : 0) << proc.Stderr();
      const std::string err = proc.Stderr();
      EXPECT_NE(err.find("warning: " + Cfg("cfg.json") + ": " + c.warning), std::string::npos)
          << err;
      EXPECT_TRUE(err.ends_with(", 1 warning\n")) << err;
      EXPECT_FALSE(nlohmann::json::parse(proc.Stdout()).is_null());
    }
  }

  // An include's own mistakes name the include file.
  Write("cfg.json", R"({"includes": [")" + Cfg("inc.json") + R"("]})");
  TestProcess proc({kPlugin, "CheckConfig", Cfg("cfg.json")}, Out(), Cwd());
  EXPECT_EQ(proc.Wait(), 0);
  EXPECT_NE(
      proc.Stderr().find("warning: " + Cfg("inc.json") + ": a[0].alertServics: unknown member"),
      std::string::npos)
      << proc.Stderr();

  // A clean file: no warning, and --strict passes it.
  Write("cfg.json",
        R"({"logLevel": "warn", "events": [{"name": "perfProcess", "type": "process"}]})");
  TestProcess clean({kPlugin, "CheckConfig", "--strict", Cfg("cfg.json")}, Out(), Cwd());
  EXPECT_EQ(clean.Wait(), 0) << clean.Stderr();
  EXPECT_TRUE(clean.Stderr().ends_with("\nconfiguration ok\n")) << clean.Stderr();
  EXPECT_EQ(clean.Stderr().find("warning"), std::string::npos) << clean.Stderr();
}

}  // namespace
}  // namespace zendrels::testing
