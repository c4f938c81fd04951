/*
 * Checks how a JSON configuration becomes a record: decoding, included event files, the range of
 * the spool bound, and reloading. Each test writes its files into a fresh temporary directory and
 * hands the path to the loader. Most call readConfigFromJSON and inspect the returned value. The
 * reload test instead goes through LoadConfig and then ReloadConfig, which takes no path and so
 * depends on the earlier load, and watches the current record through Holder().
 */
#include "model/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/base/identity.h"

namespace zendrels::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, and dir_ can
    // be set only after the call.
    char tmpl[] = "/tmp/zr-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logger::Config quiet;
    quiet.Destination = logger::DestinationDiscard();
    logger::Update(quiet);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opening the stream truncates, so writing the same name again replaces the file. The temporary
  // stream is closed at the end of its statement, so the content is complete before the path
  // reaches the loader.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
};

// An object with no members is a successful load, unlike the zero-length file in the decoding
// table, which is an error.
TEST_F(ConfigTest, EmptyObjectLoadsZeroRecord) {
  auto cfg = readConfigFromJSON(Write("c.json", "{}"), "t");
  ASSERT_TRUE(cfg.ok()) << ErrorText(cfg.err);
  EXPECT_TRUE(cfg.value.Events.empty());
  EXPECT_EQ(cfg.value.PluginPath.Shutdown, "");
  EXPECT_EQ(cfg.value.ServiceLimit, 0);
  EXPECT_FALSE(cfg.value.EnableSecDescOnNamedPipe);
  EXPECT_FALSE(cfg.value.FilesystemWatchEnabled) << "the inert watcher unless asked for";
  EXPECT_FALSE(cfg.value.ProcessEventsRealtime) << "polling alone unless asked for";
  EXPECT_EQ(cfg.value.EventSpoolDir, "") << "no spool unless asked for";
  EXPECT_EQ(cfg.value.HostRoot, "") << "this machine's own tree unless asked for";
}

TEST_F(ConfigTest, DecodingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    // Null in rows that must fail, since there is then no record to look at; the loop tests it
    // before calling.
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"keys match without case", R"({"enablesecdesconnamedpipe": true, "SERVICELIMIT": 7})", true,
       [](const Config& c) {
         EXPECT_TRUE(c.EnableSecDescOnNamedPipe);
         EXPECT_EQ(c.ServiceLimit, 7);
       }},
      {"the later of two case variants wins", R"({"serviceLimit": 3, "SERVICELIMIT": 9})", true,
       [](const Config& c) { EXPECT_EQ(c.ServiceLimit, 9); }},
      {"text after the first value is ignored", R"({"serviceLimit": 4} {"serviceLimit": 5} junk)",
       true, [](const Config& c) { EXPECT_EQ(c.ServiceLimit, 4); }},
      {"unknown members are ignored", R"({"nope": [1, 2], "pluginPath": {"shutdown": "/s"}})", true,
       [](const Config& c) { EXPECT_EQ(c.PluginPath.Shutdown, "/s"); }},
      {"the live watcher is asked for by name", R"({"filesystemWatchEnabled": true})", true,
       [](const Config& c) { EXPECT_TRUE(c.FilesystemWatchEnabled); }},
      {"a string for a flag fails", R"({"filesystemWatchEnabled": "true"})", false, nullptr},
      {"log level reads by its own rules", R"({"logLevel": "debug"})", true,
       [](const Config& c) { EXPECT_EQ(c.LogLevel, logger::LevelDebug()); }},
      {"process events as they happen, opt-in", R"({"processEventsRealtime": true})", true,
       [](const Config& c) { EXPECT_TRUE(c.ProcessEventsRealtime); }},
      {"a string for a flag fails", R"({"processEventsRealtime": "true"})", false, nullptr},
      {"the gathering window of live process reports", R"({"processEventsWindowMilSec": 0})", true,
       [](const Config& c) { EXPECT_EQ(c.ProcessEventsWindowMilSec, 0); }},
      {"the window is unset unless given", R"({"processEventsRealtime": true})", true,
       [](const Config& c) { EXPECT_FALSE(c.ProcessEventsWindowMilSec.has_value()); }},
      {"service events as they happen, opt-in", R"({"serviceEventsRealtime": true})", true,
       [](const Config& c) { EXPECT_TRUE(c.ServiceEventsRealtime); }},
      {"service events poll by default", R"({})", true,
       [](const Config& c) { EXPECT_FALSE(c.ServiceEventsRealtime); }},
      {"spool members", R"({"eventSpoolDir": "/var/spool/zr", "eventSpoolMaxMB": 8})", true,
       [](const Config& c) {
         EXPECT_EQ(c.EventSpoolDir, "/var/spool/zr");
         EXPECT_EQ(c.EventSpoolMaxMB, 8);
       }},
      {"the host's root, opt-in", R"({"hostRoot": "/host"})", true,
       [](const Config& c) { EXPECT_EQ(c.HostRoot, "/host"); }},
      {"a number for the host's root fails", R"({"hostRoot": 1})", false, nullptr},
      {"no spool bound given", R"({"eventSpoolDir": "/s"})", true,
       [](const Config& c) { EXPECT_FALSE(c.EventSpoolMaxMB.has_value()); }},
      {"a string for an integer fails", R"({"serviceLimit": "5"})", false, nullptr},
      {"a fraction for an integer fails", R"({"maxLogFileSizeInMB": 1.5})", false, nullptr},
      {"a syntax error fails", R"({"serviceLimit": )", false, nullptr},
      {"an empty file fails", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = readConfigFromJSON(Write("c.json", c.json), "t");
    // A mismatch is recorded without ending the test, so the remaining rows still run; the next
    // line therefore has to ask again whether there is a value.
    EXPECT_EQ(cfg.ok(), c.ok) << ErrorText(cfg.err);
    if (cfg.ok() && c.check) c.check(cfg.value);
  }
}

TEST_F(ConfigTest, PerfProcessDefaultAppliesAfterIncludes) {
  // An include is an object whose members are arrays of events, under member names of any choice:
  // one event from "a" and two from "b" give three.
  const std::string inc = Write("inc.json", R"({"a": [{"name": "perfProcess"}],
                                               "b": [{"name": "x"}, {"name": "y"}]})");
  // Two includes that exist but add nothing: a bare array where an object is needed, and a file
  // with no content. The third bad one, missing.json, is deliberately never written.
  Write("list.json", R"([{"name": "perfProcess"}])");
  Write("empty.json", "");
  const std::string main = Write("c.json", R"({
    "includes": [")" + inc + R"(", ")" + dir_ + R"(/missing.json", ")" +
                                               dir_ + R"(/list.json", ")" + dir_ +
                                               R"(/empty.json", ")" + inc + R"("],
    "events": [
      {"name": "perfProcess"},
      {"name": "perfProcess", "api": {"pollingIntervalInSec": -5}},
      {"name": "perfProcess", "api": {"pollingIntervalInSec": 3}},
      {"name": "PerfProcess"},
      {"name": "other", "api": {"pollingIntervalInSec": 0}}
    ]})");
  auto cfg = readConfigFromJSON(main, "t");
  ASSERT_TRUE(cfg.ok()) << ErrorText(cfg.err);
  // Five own events, then three from the include, twice; bad includes add nothing.
  ASSERT_EQ(cfg.value.Events.size(), 11u);
  // By position: no interval becomes 10, -5 becomes 10, and 3 is kept. "PerfProcess" stays at 0
  // because event names, unlike member keys, match by case, and "other" keeps its 0 because the
  // default belongs to perfProcess alone.
  const std::int64_t want[] = {10, 10, 3, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cfg.value.Events[i].API.PollingIntervalInSec, want[i]) << i;
  // Included events are found by name, so the test does not depend on the order in which "a" and
  // "b" are merged. One perfProcess per reading, with the file listed twice, gives 2: a repeated
  // include is not dropped.
  int perf_from_includes = 0;
  for (std::size_t i = 5; i < cfg.value.Events.size(); ++i) {
    if (cfg.value.Events[i].Name == "perfProcess") {
      ++perf_from_includes;
      EXPECT_EQ(cfg.value.Events[i].API.PollingIntervalInSec, 10);
    }
  }
  EXPECT_EQ(perf_from_includes, 2);
}

// The spool's bound in MB: 1 MB to 1 TiB, whole numbers only; the error names the member.
TEST_F(ConfigTest, SpoolBoundTable) {
  // Values are pasted into the JSON as raw text, so "\"64\"" arrives as a string and 64.0 as a
  // fraction, refused although its value is whole. 1048576 MB is 2^20 MB, exactly 1 TiB, hence the
  // last accepted value. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
  // holds.
  const struct {
    const char* value;
    std::optional<std::int64_t> accepted;
  } cases[] = {
      {"0", std::nullopt},
      {"1", 1},
      {"1048576", 1048576},
      {"1048577", std::nullopt},
      {"17592186044416", std::nullopt},  // 2^44: shifted to bytes it would wrap to 0
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"64.0", std::nullopt},
      {"\"64\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto cfg = readConfigFromJSON(
        Write("c.json", std::string(R"({"eventSpoolMaxMB": )") + c.value + "}"), "t");
    ASSERT_EQ(cfg.ok(), c.accepted.has_value()) << ErrorText(cfg.err);
    if (cfg.ok()) {
      EXPECT_EQ(cfg.value.EventSpoolMaxMB, c.accepted);
    } else {
      EXPECT_NE(ErrorText(cfg.err).find("eventSpoolMaxMB"), std::string::npos)
          << ErrorText(cfg.err);
    }
  }
}

TEST_F(ConfigTest, FailedReloadKeepsCurrentRecord) {
  const std::string path = Write("c.json", R"({"serviceLimit": 1})");
  // Makes the record current and fixes the path that later reloads read, which is why the test
  // keeps rewriting the same file.
  auto first = LoadConfig(path, "t");
  ASSERT_TRUE(first.ok()) << ErrorText(first.err);
  EXPECT_EQ(Holder().Get()->ServiceLimit, 1);

  // Two different refusals: a value of the wrong type, and a well-formed integer outside its
  // range.
  for (const char* bad : {R"({"serviceLimit": "5"})", R"({"eventSpoolMaxMB": 0})"}) {
    Write("c.json", bad);
    EXPECT_FALSE(ReloadConfig("t").ok()) << bad;
    // Compares which record is held, not its contents, so a reload that swapped in an equal copy
    // would fail here too.
    EXPECT_EQ(Holder().Get(), first.value) << "the record in use stays current";
  }

  std::filesystem::remove(path);
  EXPECT_FALSE(ReloadConfig("t").ok());
  EXPECT_EQ(Holder().Get(), first.value);

  // Reloading works again once the file is back: the three failures before it did not lose the
  // path.
  Write("c.json", R"({"serviceLimit": 2})");
  auto again = ReloadConfig("t");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Holder().Get()->ServiceLimit, 2);
  EXPECT_EQ(first.value->ServiceLimit, 1) << "a replaced record is never changed";
}

}  // namespace
}  // namespace zendrels::config
