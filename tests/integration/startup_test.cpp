// The plugin binary as a whole process: version command, start-up failures, the log
// file layout and a clean stop on SIGINT.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/pipes/pipes.h"
#include "integration/test_process.h"
#include "support/count.h"

namespace zendrels::testing {
namespace {

// Each test gets a temporary directory of its own, removed with all it holds in TearDown. Config,
// log and sockets are named under it through P, so a leftover of one run cannot decide another.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // The five arguments stand in the order the plugin reads them: CONFIG, LOGFILE, AGENT_TO_PLUGIN,
  // PLUGIN_TO_AGENT, LOGGER. Index 0 is the binary, so index 1 is the config and index 2 the log
  // file; tests below replace entries by these positions. Nothing is created here: a test that
  // needs the config or the logger socket makes it before the start.
  std::vector<std::string> Args() const {
    return {kPlugin,       P("cfg.json"), P("logs/plugin.log"),
            P("a2p.sock"), P("p2a.sock"), P("logger.sock")};
  }
  void WriteConfig(const std::string& text) { std::ofstream(P("cfg.json")) << text; }

  std::string dir_;
};

TEST_F(StartupTest, VersionCommandPrintsRecordAndReadsNoConfig) {
  TestProcess proc({kPlugin, "Version"}, dir_, dir_);
  ASSERT_EQ(proc.Wait(), 0);
  const std::string out = proc.Stdout();
  // Must stop the test here, since back() on an empty string is undefined.
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back(), '\n');
  // ordered_json keeps the keys as printed. Plain json would sort them, and the comparison below
  // could not check their order.
  auto doc = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "file_version", "product_version", "lastModifiedOn",
                                      "build_sha", "compiled_on", "running_since"}));
  EXPECT_EQ(doc["name"], "platform-zendrels-plugin");
  EXPECT_EQ(doc["file_version"], "1.0.1034.0");
  EXPECT_EQ(doc["product_version"], "1.0.1034");
  EXPECT_EQ(doc["lastModifiedOn"], "0001-01-01T00:00:00Z");
  // regex_match covers the whole string, so exactly 40 lowercase hex digits pass and a shorter
  // hash or a suffix fails.
  EXPECT_TRUE(std::regex_match(doc["build_sha"].get<std::string>(), std::regex("[0-9a-f]{40}")));
  // The process runs in dir_, where a configuration under the default name would turn up had the
  // command written one.
  EXPECT_FALSE(std::filesystem::exists(P("zendrels_agent_plugin_cfg.json")));
}

TEST_F(StartupTest, HelpShowsHowToRunWithOneLinePerArgument) {
  for (const char* flag : {"--help", "-h", "help"}) {
    SCOPED_TRACE(flag);
    TestProcess proc({kPlugin, flag}, dir_, dir_);
    ASSERT_EQ(proc.Wait(), 0);
    const std::string out = proc.Stdout();
    EXPECT_NE(out.find("zendrels-plugin CONFIG LOGFILE AGENT_TO_PLUGIN PLUGIN_TO_AGENT LOGGER\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("zendrels-plugin Version\n"), std::string::npos) << out;
    for (const char* arg : {"CONFIG", "LOGFILE", "AGENT_TO_PLUGIN", "PLUGIN_TO_AGENT", "LOGGER"}) {
      // A dot does not match a line break, so name, description and the word "default" must share
      // one line. The line starts with two spaces, and the description with a lowercase letter.
      EXPECT_TRUE(
          std::regex_search(out, std::regex("\n  " + std::string(arg) + " +[a-z].*default")))
          << arg << " has a line of its own with its default:\n"
          << out;
    }
  }
}

// A mistyped command line must never write into a file the user named: a miscased
// command word would otherwise be the configuration path and FILE the log file.
TEST_F(StartupTest, MistypedCommandLineLeavesNamedFilesAlone) {
  const std::string text = "{\"logLevel\": \"info\"}\n";
  std::filesystem::create_directories(P("cwd"));
  std::filesystem::create_directories(P("out"));
  const std::string file = P("cfg.json");
  WriteConfig(text);
  std::filesystem::create_symlink(file, P("link.json"));
  // Status 0 is for command words in whatever case, 2 for an unknown option, and 1 where config
  // and log are the same file. The last case reaches that file through a symlink, so the two paths
  // differ as text.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"checkconfig", file}, 0},
      {{"CHECKCONFIG", file}, 0},
      {{"version", file}, 0},
      {{"HELP", file}, 0},
      {{"--check-config", file}, 2},
      {{"-x", file, P("never")}, 2},
      {{file, file}, 1},
      {{file, P("link.json"), P("a2p.sock"), P("p2a.sock"), P("logger.sock")}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kPlugin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[1]);
    // Captured output goes to "out" and the process runs in "cwd", so anything the plugin itself
    // drops in its working directory shows up in an otherwise empty place.
    TestProcess proc(argv, P("out"), P("cwd"));
    EXPECT_EQ(proc.Wait(), c.status) << proc.Stdout() << proc.Stderr();
    EXPECT_EQ(ReadWhole(file), text);
    std::vector<std::string> names;
    // Shows files created beside the config, such as "never" from the "-x" case. Directory
    // iteration has no fixed order, hence the sort before comparing.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cfg.json", "cwd", "link.json", "out"}));
    EXPECT_TRUE(std::filesystem::is_empty(P("cwd")));
    // A rejected option must be named on stderr as it was typed, together with the usage line.
    if (c.status == 2) {
      EXPECT_NE(proc.Stderr().find("unknown option " + argv[1]), std::string::npos);
      EXPECT_NE(proc.Stderr().find("CONFIG LOGFILE"), std::string::npos) << proc.Stderr();
    }
  }
}

TEST_F(StartupTest, BrokenConfigurationExitsOne) {
  for (const char* content :
       {"", "{\"serviceLimit\": \"5\"}", "{\"eventSpoolDir\": \"/x\", \"eventSpoolMaxMB\": 0}"}) {
    SCOPED_TRACE(content);
    // The case without text writes no file, so the plugin gets a path that does not exist. It has
    // to stay first: the cases share dir_, and a later one would find the file of the case before
    // it.
    if (*content) WriteConfig(content);
    TestProcess proc(Args(), dir_);
    ASSERT_EQ(proc.Wait(), 1);
    // rfind with position 0 tests for a prefix; what follows the colon differs from case to case.
    EXPECT_EQ(proc.Stdout().rfind("zendrels-plugin : Error while reading config: ", 0), 0u)
        << proc.Stdout();
  }
}

TEST_F(StartupTest, MissingLoggerSocketExitsOneWithoutListening) {
  // The config is valid, so the logger socket, which nobody has created, is what stops the start.
  WriteConfig("{}");
  TestProcess proc(Args(), dir_);
  ASSERT_EQ(proc.Wait(), 1);
  EXPECT_EQ(proc.Stdout(),
            "dial unix " + P("logger.sock") + ": connect: No such file or directory\n");
  EXPECT_NE(proc.Stderr().find(P("logger.sock") + " (LOGGER, the fifth argument)"),
            std::string::npos)
      << proc.Stderr();
  EXPECT_NE(proc.Stderr().find("the agent must be running"), std::string::npos);
  // The logger is dialled before the plugin opens its own socket, so a failed start leaves no
  // a2p.sock for an agent to find.
  EXPECT_FALSE(std::filesystem::exists(P("a2p.sock")));
  EXPECT_NE(ReadWhole(P("logs/plugin.log")).find("Unable to process Request"), std::string::npos);
}

TEST_F(StartupTest, LogsInLayoutAndStopsOnInterrupt) {
  WriteConfig(R"({"logLevel": "debug", "pluginPath": {"shutdown": "/zendrels/shutdown"}})");
  // Created before the process starts, because the plugin exits with 1 when it cannot dial the
  // logger. The variable keeps the pipe for the whole test.
  auto logger_sock = pipes::CreatePipe(P("logger.sock"), pipes::PipeConfig{});
  ASSERT_TRUE(logger_sock.ok());

  TestProcess proc(Args(), dir_);
  // The log is written by another process, so wait for the later of the two lines before reading
  // both.
  ASSERT_TRUE(Eventually([&] {
    return ReadWhole(P("logs/plugin.log")).find("Loaded config: {") != std::string::npos;
  })) << ReadWhole(P("logs/plugin.log"));

  std::istringstream log(ReadWhole(P("logs/plugin.log")));
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  // The prefix shared by both lines: date, time with six digits of fraction, one word without
  // spaces, two fixed words, then source file and line number.
  const std::string head =
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+ ZENDRELS-PLUGIN zendrel-plugin \w+\.cpp:\d+: )";
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(head + R"(INFO   Looking for JSON config file \()" + P("cfg.json") + R"(\)$)")))
      << first;
  EXPECT_TRUE(std::regex_match(
      second, std::regex(head + R"(INFO   Loaded config: \{\{/zendrels/shutdown  \} .*$)")))
      << second;

  // An interrupt is an ordinary stop: exit status 0, within five seconds.
  proc.Signal(SIGINT);
  EXPECT_EQ(proc.Wait(std::chrono::seconds(5)), 0);
}

// An empty first argument with all five given still means the default configuration
// name; and a start keeps the log backups the configuration asks to keep, though the
// logger is opened before the configuration is read.
TEST_F(StartupTest, EmptyConfigArgumentAndKeptBackups) {
  std::ofstream(P("zendrels_agent_plugin_cfg.json")) << R"({"oldLogFileToKeep": 5})";
  std::filesystem::create_directories(P("logs"));
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> backups;
  // Four backups, one to four hours old, stay below the configured limit of 5, so none may be
  // pruned. With i = 2 at 12:00:00 UTC the name carries the time T10-00-00.000.
  for (int i = 1; i <= 4; ++i) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(i));
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S.000", std::gmtime(&t));
    backups.push_back(P(std::string("logs/plugin-") + stamp + ".log"));
    std::ofstream(backups.back()) << "old " << i << "\n";
  }
  std::ofstream(P("logs/plugin.log")) << "current\n";
  auto logger_sock = pipes::CreatePipe(P("logger.sock"), pipes::PipeConfig{});
  ASSERT_TRUE(logger_sock.ok());

  std::vector<std::string> args = Args();
  args[1] = "";
  TestProcess proc(args, dir_, dir_);
  // A listening socket means the config was read and the logger reached, so the line checked next
  // is already in the log.
  ASSERT_TRUE(Eventually([&] { return UnixSocketListening(P("a2p.sock")); }))
      << proc.Stdout() << ReadWhole(P("logs/plugin.log"));
  EXPECT_NE(ReadWhole(P("logs/plugin.log"))
                .find("Looking for JSON config file "
                      "(zendrels_agent_plugin_cfg.json)"),
            std::string::npos);
  proc.Signal(SIGINT);
  EXPECT_EQ(proc.Wait(std::chrono::seconds(5)), 0);
  // Backups may have been compressed meanwhile; none may have gone.
  for (const std::string& b : backups) {
    EXPECT_TRUE(std::filesystem::exists(b) || std::filesystem::exists(b + ".gz")) << b;
  }
}

// Run as another user without capabilities, the plugin says once per watcher what it
// cannot see; the disk watcher needs nothing and stays quiet.
TEST_F(StartupTest, UnprivilegedRunWarnsOncePerWatcherThatSeesLess) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to start the plugin as another user";
  }
  // The plugin runs under another user id and must create its log and sockets in this directory.
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  WriteConfig(R"({"events": [{"name": "perfProcess", "type": "process",
                               "api": {"alertServices": ["sshd"], "pollingIntervalInSec": 60}},
                              {"name": "assetDisk", "type": "disk"}]})");
  auto logger_sock = pipes::CreatePipe(P("logger.sock"), pipes::PipeConfig{});
  ASSERT_TRUE(logger_sock.ok());
  // Connecting to a Unix socket takes write permission on its file, which the other user would
  // otherwise lack.
  std::filesystem::permissions(P("logger.sock"), std::filesystem::perms::all);
  // setpriv replaces itself with the plugin, so the SIGINT sent below reaches the plugin directly.
  // The "--" ends setpriv's own options.
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534",   "--regid=65534",
                                   "--clear-groups",   "--inh-caps=-all", "--"};
  for (const auto& a : Args()) argv.push_back(a);
  // Counted from the end because of the setpriv prefix: 6 entries plus 6 from Args make 12, and
  // index 8 is LOGFILE. The log then lies directly in dir_.
  argv[argv.size() - 4] = P("plugin.log");
  TestProcess proc(argv, dir_, dir_);
  ASSERT_TRUE(Eventually([&] { return UnixSocketListening(P("a2p.sock")); }))
      << proc.Stdout() << proc.Stderr() << ReadWhole(P("plugin.log"));
  std::string log;
  // Each poll reads the log anew into the outer variable, so the checks below work on the last
  // copy read.
  EXPECT_TRUE(Eventually([&] {
    log = ReadWhole(P("plugin.log"));
    return log.find("Starting zendrels server pipe") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("WARN   Watcher perfProcess (process) sees less than the whole host, it "
                     "lacks CAP_SYS_PTRACE"),
            std::string::npos)
      << log;
  // One match in the whole log proves both halves: the process watcher did not repeat itself and
  // the disk watcher said nothing.
  EXPECT_EQ(CountOf(log, "sees less than the whole host"), 1u) << log;
  proc.Signal(SIGINT);
  EXPECT_EQ(proc.Wait(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace zendrels::testing
