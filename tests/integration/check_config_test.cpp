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
  EXPECT_TRUE(err.ends_with("\nconfiguration ok\n")) << err;
  // The skipped includes say why, as the start-up's log would at debug level.
  EXPECT_NE(err.find("Couldn't open config include file " + Cfg("missing.json")), std::string::npos)
      << err;
  EXPECT_NE(err.find("Couldn't unmarshal config include file " + Cfg("broken.json")),
            std::string::npos)
      << err;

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

    const std::string err = check.Stderr();
    EXPECT_TRUE(err.ends_with("\n" + expected + "\n")) << err;
    EXPECT_TRUE(Listing(Cwd()).empty());
  }
}

}  // namespace
}  // namespace zendrels::testing
