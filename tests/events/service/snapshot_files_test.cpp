#include "events/service/snapshot_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "test_support.h"

namespace zendrels::events::service {
namespace {

using namespace testing;

Service Named(std::string name, std::string status = "running") {
  Service s;
  s.Name = name;
  s.DisplayName = std::move(name);
  s.ServiceStatus = std::move(status);
  return s;
}

Service OnlyNamed(std::string name) {
  Service s;
  s.Name = std::move(name);
  return s;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SnapshotPaths, DerivedFromConfigurationPath) {
  struct Case {
    std::string config;
    std::string snapshot;
    std::string asset;
  };
  const Case cases[] = {
      {"/opt/x/zendrels/zendrels_agent_plugin_cfg.json", "/opt/x/zendrels/service_snapshot.json",
       "/opt/x/asset/asset_service_snapshot.json"},
      {"zendrels_agent_plugin_cfg.json", "service_snapshot.json",
       "asset/asset_service_snapshot.json"},
      {"", "service_snapshot.json", "asset_service_snapshot.json"},
      // another name: beside the configuration file, never the file itself
      {"/etc/zr/other.json", "/etc/zr/service_snapshot.json",
       "/etc/asset/asset_service_snapshot.json"},
      {"other.json", "service_snapshot.json", "asset/asset_service_snapshot.json"},
      {"/etc/zr/service_snapshot.json", "/etc/zr/service_snapshot.json.snapshot",
       "/etc/asset/asset_service_snapshot.json"},
      {"/cfg.json", "/service_snapshot.json", "/asset/asset_service_snapshot.json"},
      {"a/./b//../c/zendrels_agent_plugin_cfg.json", "a/./b//../c/service_snapshot.json",
       "a/asset/asset_service_snapshot.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Settings s = DefaultSettings();
    s.configPath = c.config;
    EXPECT_EQ(getFilePath(s), c.snapshot);
    EXPECT_EQ(getAssetServiceSnapshotFilePath(s), c.asset);
  }
}

class SnapshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog();
    settings_ =
        FixtureSettings("", "", dir_.Path("zendrels/zendrels_agent_plugin_cfg.json"), clock_);
    dir_.Mkdir("zendrels");
    dir_.Mkdir("asset");
  }

  std::string SnapshotPath() const { return dir_.Path("zendrels/service_snapshot.json"); }
  std::string AssetPath() const { return dir_.Path("asset/asset_service_snapshot.json"); }

  // An asset snapshot whose time stamp lies `age` before the clock's now.
  void WriteAsset(std::chrono::nanoseconds age, const std::string& services) {
    const Time stamp = Plus(clock_->Now(), -age);
    dir_.Write("asset/asset_service_snapshot.json",
               R"({"timestamp":")" + stamp.RFC3339() + R"(","services":)" + services + "}");
  }

  ScratchDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<LogCapture> log_;
  Settings settings_;
};

TEST(SnapshotEncoding, SameBytesAsTheSharedWriter) {
  // Every member set, every member empty, and strings that need each kind of escape:
  // quotes and backslashes, the three HTML bytes, control bytes, U+2028/U+2029, bad
  // UTF-8, well-formed UTF-8 that stays as it is, and the extremes of the numbers.
  Service full = Named("full@x.service");
  full.ExecutablePath = "/usr/bin/d --a=\"b c\" \\n";
  full.StartupType = "idle";
  full.IsNewService = true;
  full.LogOnAs = "user";
  full.StopEnableAction = true;
  full.DelayedAutoStart = true;
  full.Win32ExitCode = 4294967295u;
  full.ServiceSpecificExitCode = 1;
  full.WinServiceType = 18446744073709551615u;
  Service escaped = Named("a<b>&c.service", "fail\ted\n\r\x01\x1f\x7f");
  escaped.DisplayName = "caf\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x97\x8F";
  escaped.ExecutablePath = std::string("bad \xFF \xC3 \xED\xA0\x80 nul ") + '\0' + " end";
  escaped.LogOnAs = "\"quoted\"";
  // one byte to escape per string, so that none rides on another's escaping
  Service single;
  single.Name = "q\"";
  single.DisplayName = "b\\";
  single.ExecutablePath = "<";
  single.StartupType = ">";
  single.ServiceStatus = "&";
  single.LogOnAs = "\n";
  const std::vector<ServiceSnapshot> table = {
      {},
      {{"only.service", OnlyNamed("only.service")}},
      {{"", Service{}}},
      {{"full@x.service", full}, {"a<b>&c.service", escaped}, {"b.service", Named("b.service")}},
      {{"key \xFE\"", escaped}, {"\t", OnlyNamed("")}, {"\xE2\x80\xA8", single}},
  };
  for (const ServiceSnapshot& snap : table) {
    EXPECT_EQ(EncodeSnapshot(snap), json::Marshal(snap));
  }
}

TEST_F(SnapshotFileTest, WriteAndReadBack) {
  const ServiceSnapshot snap = {{"b.service", Named("b.service")},
                                {"a.service", Named("a.service", "stopped")}};
  dumpSnapshotIntoFile("tag", snap, settings_);
  EXPECT_EQ(Slurp(SnapshotPath()),
            R"({"a.service":{"serviceName":"a.service","displayName":"a.service",)"
            R"("isNewService":false,"serviceStatus":"stopped","stopEnableAction":false,)"
            R"("delayedAutoStart":false,"win32ExitCode":0,"serviceSpecificExitCode":0,)"
            R"("winServiceType":0},"b.service":{"serviceName":"b.service",)"
            R"("displayName":"b.service","isNewService":false,"serviceStatus":"running",)"
            R"("stopEnableAction":false,"delayedAutoStart":false,"win32ExitCode":0,)"
            R"("serviceSpecificExitCode":0,"winServiceType":0}})");
  EXPECT_EQ(ModeOf(SnapshotPath()), 0644u);
  EXPECT_EQ(readSnapshotFromFile("tag", settings_), snap);

  // an existing file keeps its mode; no temporary file is left behind
  ASSERT_EQ(::chmod(SnapshotPath().c_str(), 0600), 0);
  dumpSnapshotIntoFile("tag", {}, settings_);
  EXPECT_EQ(Slurp(SnapshotPath()), "{}");
  EXPECT_EQ(ModeOf(SnapshotPath()), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.Path("zendrels"))) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(log_->Count("ERROR"), 0u) << log_->Text();
}

// With the memo, a write that would leave the file as the last one left it is not made;
// a file deleted, edited by hand or replaced since is written again. The same holds when
// the caller only asks for the last written snapshot to be kept (KeepSnapshotFile).
TEST_F(SnapshotFileTest, UnchangedSnapshotIsNotRewritten) {
  auto inode = [&] {
    struct stat st {};
    return ::stat(SnapshotPath().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ServiceSnapshot a = {{"a.service", Named("a.service")}};
  const ServiceSnapshot b = {{"a.service", Named("a.service", "stopped")}};
  const std::string bytesB = EncodeSnapshot(b);
  // Once on a clock as the plugin's (what was written a moment ago is checked by its
  // bytes), once on one well ahead (an identity that has settled is enough).
  for (std::shared_ptr<Clock> clock :
       {std::shared_ptr<Clock>(clock_),
        std::shared_ptr<Clock>(std::make_shared<AheadClock>(std::chrono::minutes(1)))}) {
    for (const bool keepOnly : {false, true}) {
      SCOPED_TRACE(keepOnly ? "KeepSnapshotFile" : "dumpSnapshotIntoFile");
      settings_.clock = clock;
      fs::remove(SnapshotPath());
      SnapshotFileMemo memo;
      // Nothing written yet: there is nothing to keep.
      EXPECT_FALSE(KeepSnapshotFile("tag", settings_, memo));
      EXPECT_FALSE(fs::exists(SnapshotPath()));
      auto again = [&](const ServiceSnapshot& snap) {
        if (keepOnly) {
          EXPECT_TRUE(KeepSnapshotFile("tag", settings_, memo));
        } else {
          dumpSnapshotIntoFile("tag", snap, settings_, &memo);
        }
      };
      dumpSnapshotIntoFile("tag", a, settings_, &memo);
      const auto written = inode();
      ASSERT_NE(written, 0u);
      // every write replaces the file, so the same inode means no write
      again(a);
      again(a);
      EXPECT_EQ(inode(), written);

      dumpSnapshotIntoFile("tag", b, settings_, &memo);
      EXPECT_EQ(Slurp(SnapshotPath()), bytesB);

      fs::remove(SnapshotPath());
      again(b);
      EXPECT_EQ(Slurp(SnapshotPath()), bytesB);

      {  // edited by hand, in place: appended to, then cut back to a damaged text
        std::ofstream(SnapshotPath(), std::ios::app) << " ";
        again(b);
        EXPECT_EQ(Slurp(SnapshotPath()), bytesB);
        std::fstream f(SnapshotPath(), std::ios::in | std::ios::out | std::ios::binary);
        f.write("[", 1);
      }
      again(b);
      EXPECT_EQ(Slurp(SnapshotPath()), bytesB);

      dir_.Write("zendrels/service_snapshot.json", bytesB);  // the same bytes in another file
      const auto replaced = inode();
      again(b);
      EXPECT_NE(inode(), replaced);
      EXPECT_EQ(Slurp(SnapshotPath()), bytesB);
    }
  }
  EXPECT_EQ(log_->Count("ERROR"), 0u) << log_->Text();
}

TEST_F(SnapshotFileTest, WriteFailureIsLogged) {
  settings_.configPath = dir_.Path("missing-folder/zendrels_agent_plugin_cfg.json");
  dumpSnapshotIntoFile("t1", {}, settings_);
  EXPECT_NE(log_->Text().find("Unable to dump snapshot into file"), std::string::npos);
  EXPECT_NE(log_->Text().find("Dump service Snapshot into Json file failed with open "),
            std::string::npos)
      << log_->Text();
}

// A folder the plugin may not create files in, holding a snapshot it may write: the
// snapshot is rewritten in place. As root every folder is writable, so the write is made
// by a child that has given up root.
TEST_F(SnapshotFileTest, WriteInPlaceWhereNoFileMayBeCreated) {
  const uid_t nobody = 65534;
  dir_.Write("zendrels/service_snapshot.json", "{\"old\":1}");
  ASSERT_EQ(::chmod(dir_.Path("zendrels").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(SnapshotPath().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  const std::string content = R"({"a.service":{}})";
  int status = 0;
  if (::geteuid() == 0) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) {
        ::_exit(3);
      }
      ::_exit(WriteFileReplacing(SnapshotPath(), content) ? 1 : 0);
    }
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    status = WEXITSTATUS(status);
  } else {
    status = WriteFileReplacing(SnapshotPath(), content) ? 1 : 0;
  }
  ::chmod(dir_.Path("zendrels").c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Slurp(SnapshotPath()), content);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.Path("zendrels"))) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A snapshot path that is a link (relative, or through a second link) stays a link; the
// file it names is written.
TEST_F(SnapshotFileTest, WriteThroughLink) {
  dir_.Mkdir("elsewhere");
  dir_.Write("elsewhere/real.json", "{}");
  fs::create_symlink("real.json", dir_.Path("elsewhere/hop.json"));
  fs::create_symlink("../elsewhere/hop.json", SnapshotPath());
  dumpSnapshotIntoFile("tag", {{"a.service", Named("a.service")}}, settings_);
  EXPECT_TRUE(fs::is_symlink(SnapshotPath()));
  EXPECT_TRUE(fs::is_symlink(dir_.Path("elsewhere/hop.json")));
  EXPECT_NE(Slurp(dir_.Path("elsewhere/real.json")).find("\"a.service\""), std::string::npos);
  EXPECT_EQ(readSnapshotFromFile("tag", settings_)->size(), 1u);
  EXPECT_EQ(log_->Count("ERROR"), 0u) << log_->Text();
}

TEST_F(SnapshotFileTest, ReadingDamagedOrMissingSnapshots) {
  // missing: both lines, no snapshot
  EXPECT_EQ(readSnapshotFromFile("t", settings_), std::nullopt);
  EXPECT_EQ(log_->Count("Read service snapshot from Json file failed with open "), 1u);
  EXPECT_EQ(log_->Count("UnMarshaling to Json failed with"), 1u);

  struct Case {
    const char* content;
    std::optional<ServiceSnapshot> want;
    bool logged;
  };
  const Case cases[] = {
      {"null", std::nullopt, false},
      {"{}", ServiceSnapshot{}, false},
      {R"({"a":{"serviceName":"a"}} trailing)", std::nullopt, true},
      {R"({"a":{"serviceName":"a"},)", std::nullopt, true},
      {"[]", std::nullopt, true},
      // a member of the wrong type stays zero; the rest is kept
      {R"({"a":{"serviceName":"a","isNewService":"yes"},"b":5})",
       ServiceSnapshot{{"a", OnlyNamed("a")}, {"b", Service{}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    log_->Clear();
    dir_.Write("zendrels/service_snapshot.json", c.content);
    EXPECT_EQ(readSnapshotFromFile("t", settings_), c.want);
    EXPECT_EQ(log_->Count("UnMarshaling to Json failed with"), c.logged ? 1u : 0u) << log_->Text();
  }
}

TEST_F(SnapshotFileTest, AssetSnapshotFreshStaleAndInvalid) {
  const std::string one = R"({"a.service":{"serviceName":"a.service","serviceStatus":"stopped"}})";

  // 19.9 seconds old: taken and deleted
  WriteAsset(19900ms, one);
  AssetServices fresh = readAssetServiceSnapshot("t", settings_);
  ASSERT_TRUE(fresh.map.has_value());
  EXPECT_TRUE(fresh.found);
  EXPECT_FALSE(fresh.list.has_value());
  EXPECT_EQ(fresh.map->at("a.service").ServiceStatus, "stopped");
  EXPECT_FALSE(fs::exists(AssetPath()));
  EXPECT_EQ(log_->Count("ERROR"), 0u) << log_->Text();

  // exactly 20 seconds old: deleted unused
  WriteAsset(20s, one);
  AssetServices stale = readAssetServiceSnapshot("t", settings_);
  EXPECT_FALSE(stale.found);
  EXPECT_FALSE(stale.map.has_value());
  EXPECT_FALSE(fs::exists(AssetPath()));
  EXPECT_NE(log_->Text().find("AssetSnapshotStale"), std::string::npos);
  EXPECT_NE(log_->Text().find("Asset snapshot found but beyond max age (20.0s > 20s), deleting"),
            std::string::npos)
      << log_->Text();

  // from the future: fresh
  WriteAsset(-5s, one);
  EXPECT_TRUE(readAssetServiceSnapshot("t", settings_).found);

  // invalid: kept and logged at every read
  log_->Clear();
  dir_.Write("asset/asset_service_snapshot.json", "{not json");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_TRUE(fs::exists(AssetPath()));
  EXPECT_EQ(log_->Count("Invalid JSON in asset service snapshot " + AssetPath() + ": "), 2u)
      << log_->Text();
  EXPECT_EQ(log_->Count("AssetSnapshotParseErr"), 2u);

  // a time stamp that is not RFC 3339 is invalid too
  log_->Clear();
  dir_.Write("asset/asset_service_snapshot.json", R"({"timestamp":"yesterday","services":{}})");
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_EQ(log_->Count("Invalid JSON in asset service snapshot"), 1u);

  // no time stamp at all: very old
  log_->Clear();
  dir_.Write("asset/asset_service_snapshot.json", R"({"services":)" + one + "}");
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_FALSE(fs::exists(AssetPath()));
  EXPECT_EQ(log_->Count("AssetSnapshotStale"), 1u);

  // no file: nothing, silently
  log_->Clear();
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_EQ(log_->Text(), "");

  // a folder in its place cannot be read
  dir_.Mkdir("asset/asset_service_snapshot.json");
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_NE(log_->Text().find("AssetSnapshotReadErr"), std::string::npos);
  EXPECT_NE(log_->Text().find("Failed to read asset service snapshot " + AssetPath()),
            std::string::npos);
}

TEST_F(SnapshotFileTest, AssetSnapshotServiceShapes) {
  struct Case {
    const char* name;
    std::string services;
    std::optional<std::vector<std::string>> map_keys;
    std::optional<std::vector<std::string>> list_names;
    bool found;
    bool unexpected_logged;
  };
  const Case cases[] = {
      {"object: members that are not services are skipped",
       R"({"x.service":{"serviceName":"a.service"},"n":5,"bad":{"isNewService":"no"}})",
       std::vector<std::string>{"x.service"}, std::nullopt, true, false},
      {"empty object", "{}", std::vector<std::string>{}, std::nullopt, false, false},
      {"array", R"([{"serviceName":"a.service"},7,{"serviceName":"b.service"}])", std::nullopt,
       std::vector<std::string>{"a.service", "b.service"}, true, false},
      {"null", "null", std::nullopt, std::nullopt, false, false},
      {"string", R"("services")", std::nullopt, std::nullopt, false, true},
      {"number", "3", std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    WriteAsset(1s, c.services);
    AssetServices got = readAssetServiceSnapshot("t", settings_);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.map.has_value(), c.map_keys.has_value());
    if (got.map && c.map_keys) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : *got.map) keys.push_back(k);
      EXPECT_EQ(keys, *c.map_keys);
    }
    EXPECT_EQ(got.list.has_value(), c.list_names.has_value());
    if (got.list && c.list_names) {
      std::vector<std::string> names;
      for (const Service& s : *got.list) names.push_back(s.Name);
      EXPECT_EQ(names, *c.list_names);
    }
    EXPECT_EQ(log_->Count("Unexpected services type in asset snapshot"),
              c.unexpected_logged ? 1u : 0u);
    EXPECT_FALSE(fs::exists(AssetPath()));  // read means deleted, whatever it held
  }
  // no "services" member at all
  WriteAsset(1s, "null");
  dir_.Write("asset/asset_service_snapshot.json",
             R"({"timestamp":")" + clock_->Now().RFC3339() + R"("})");
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
}

TEST_F(SnapshotFileTest, DeleteAfterReadRetriedOnce) {
  int fail_removes = 2;
  settings_.removeFile = [&](const std::string& path) {
    if (fail_removes > 0) {
      --fail_removes;
      return EACCES;
    }
    return DefaultSettings().removeFile(path);
  };
  const std::string one = R"({"a.service":{"serviceName":"a.service"}})";
  WriteAsset(1s, one);

  // used once although it could not be deleted
  EXPECT_TRUE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_TRUE(AssetSnapshotDeletePending());
  EXPECT_EQ(log_->Count("Failed to delete asset snapshot " + AssetPath() + ": remove " +
                        AssetPath() + ": permission denied (will retry on next poll)"),
            1u)
      << log_->Text();

  // next poll: only the delete is tried, and it fails again
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_FALSE(AssetSnapshotDeletePending());
  EXPECT_EQ(log_->Count("Failed to delete asset snapshot (retrying) " + AssetPath()), 1u);
  EXPECT_TRUE(fs::exists(AssetPath()));

  // the poll after that reads it again; by now its age decides
  clock_->Advance(25s);
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_EQ(log_->Count("AssetSnapshotStale"), 1u);
  EXPECT_FALSE(fs::exists(AssetPath()));

  // a pending delete that succeeds ends the mark without another log line
  fail_removes = 1;
  log_->Clear();
  WriteAsset(1s, one);
  EXPECT_TRUE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_TRUE(AssetSnapshotDeletePending());
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_FALSE(AssetSnapshotDeletePending());
  EXPECT_FALSE(fs::exists(AssetPath()));
  EXPECT_EQ(log_->Count("(retrying)"), 0u);
}

TEST_F(SnapshotFileTest, StaleDeleteFailureAndGuard) {
  settings_.removeFile = [](const std::string&) { return EPERM; };
  WriteAsset(60s, "{}");
  EXPECT_FALSE(readAssetServiceSnapshot("t", settings_).found);
  EXPECT_NE(log_->Text().find("Failed to delete stale asset snapshot " + AssetPath() + ": remove " +
                              AssetPath() + ": operation not permitted"),
            std::string::npos)
      << log_->Text();
  EXPECT_FALSE(AssetSnapshotDeletePending());  // stale deletes are not retried

  // whatever fails inside the reading is caught and ends in an empty result
  settings_.removeFile = [](const std::string&) -> int { throw std::runtime_error("boom"); };
  WriteAsset(1s, R"({"a":{"serviceName":"a"}})");
  log_->Clear();
  AssetServices got = readAssetServiceSnapshot("tagX", settings_);
  EXPECT_FALSE(got.found);
  EXPECT_FALSE(got.map.has_value());
  EXPECT_NE(log_->Text().find("AssetSnapshotPanic"), std::string::npos);
  EXPECT_NE(log_->Text().find("Panic in readAssetServiceSnapshot: boom StackTrace: "),
            std::string::npos)
      << log_->Text();
}

}  // namespace
}  // namespace zendrels::events::service
