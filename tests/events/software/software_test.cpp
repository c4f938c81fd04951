#include "events/software/software.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/base/io.h"
#include "common/parser/parser.h"
#include "events/poll_schedule.h"
#include "events/watcher_harness.h"
#include "support/eventually.h"
#include "support/fake_env.h"

namespace zendrels::events::software {
namespace {

namespace fs = std::filesystem;
using asset::InstalledSoftware;
using asset::InstalledSoftwareMap;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

InstalledSoftware Pkg(std::string name, std::string version, std::string publisher = "P") {
  InstalledSoftware sw;
  sw.Name = std::move(name);
  sw.Version = std::move(version);
  sw.Publisher = std::move(publisher);
  return sw;
}

// What dpkg-query (every package installed) or rpm would print for a list of packages:
// each line framed in the single quotes of the format.
std::string QueryOutput(const std::vector<InstalledSoftware>& pkgs, bool dpkg = true) {
  std::string out;
  for (const auto& p : pkgs) {
    out += "'" + p.Name + "\t" + p.Version + "\t" + p.Publisher;
    out += dpkg ? "\tinstall ok installed\n'" : "\n'";
  }
  return out;
}

TEST(ParseInstalledSoftware, DpkgOutput) {
  InstalledSoftwareMap m;
  ASSERT_EQ(ParseInstalledSoftware(Slurp(ZR_TESTDATA_DIR "/dpkg_output.txt"), m), nullptr);
  // No quotes left on any name; the lone closing quote and the package without a
  // maintainer give nothing; of the two libc6 lines the later wins. A held package and one
  // waiting for its triggers are installed; one removed but not purged (config-files),
  // half-installed, only unpacked or purged is not.
  std::vector<std::string> names;
  for (const auto& [name, sw] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"adduser", "base-files", "libc6",
                                             "linux-image-6.1.0-18-amd64", "man-db", "zlib1g"}));
  EXPECT_EQ(m["adduser"].Version, "3.134");
  EXPECT_EQ(m["adduser"].Publisher, "Debian Adduser Developers <adduser@packages.debian.org>");
  EXPECT_EQ(m["libc6"].Version, "2.36-9+deb12u4");
  EXPECT_EQ(m["zlib1g"], Pkg("zlib1g", "1:1.2.13.dfsg-1", "Mark Brown <broonie@debian.org>"));

  InstalledSoftwareMap empty;
  EXPECT_EQ(ParseInstalledSoftware("", empty), nullptr);
  EXPECT_TRUE(empty.empty());
}

TEST(ParseInstalledSoftware, RpmOutput) {
  InstalledSoftwareMap m;
  ASSERT_EQ(ParseRpmInstalledSoftware(Slurp(ZR_TESTDATA_DIR "/rpm_output.txt"), m), nullptr);
  // Both kernels count, each under its own key; the multilib pair of glibc is one.
  std::vector<std::string> keys;
  for (const auto& [key, sw] : m) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"glibc", "gpg-pubkey", "kernel 3.10.0-1160.108.1.el7",
                                            "kernel 3.10.0-1160.el7", "openssh-server", "openssl",
                                            "shim-x64"}));
  EXPECT_EQ(m["kernel 3.10.0-1160.el7"], Pkg("kernel", "3.10.0-1160.el7", "CentOS"));
  EXPECT_EQ(m["openssl"].Version, "1:1.0.2k-26.el7_9");
  EXPECT_EQ(m["shim-x64"].Publisher, "(none)");

  // A release-only update, an epoch bump and a third kernel are each one change; the
  // oldest kernel going is one removal.
  struct Step {
    const char* what;
    std::string output;
    std::vector<std::string> changes;  // name version, or name version:DELETE
  };
  const auto rpm = [](std::vector<InstalledSoftware> pkgs) { return QueryOutput(pkgs, false); };
  const Step steps[] = {
      {"release-only update",
       rpm({Pkg("openssh-server", "7.4p1-22.el7_9"), Pkg("kernel", "3.10.0-1160.el7")}),
       {"openssh-server 7.4p1-22.el7_9"}},
      {"epoch bump",
       rpm({Pkg("openssh-server", "1:7.4p1-22.el7_9"), Pkg("kernel", "3.10.0-1160.el7")}),
       {"openssh-server 1:7.4p1-22.el7_9"}},
      {"second kernel beside the first",
       rpm({Pkg("openssh-server", "1:7.4p1-22.el7_9"), Pkg("kernel", "3.10.0-1160.el7"),
            Pkg("kernel", "3.10.0-1160.108.1.el7")}),
       {"kernel 3.10.0-1160.108.1.el7", "kernel 3.10.0-1160.el7", "kernel 3.10.0-1160.el7:DELETE"}},
      {"third kernel",
       rpm({Pkg("openssh-server", "1:7.4p1-22.el7_9"), Pkg("kernel", "3.10.0-1160.el7"),
            Pkg("kernel", "3.10.0-1160.108.1.el7"), Pkg("kernel", "3.10.0-1160.114.2.el7")}),
       {"kernel 3.10.0-1160.114.2.el7"}},
      {"oldest kernel removed",
       rpm({Pkg("openssh-server", "1:7.4p1-22.el7_9"), Pkg("kernel", "3.10.0-1160.108.1.el7"),
            Pkg("kernel", "3.10.0-1160.114.2.el7")}),
       {"kernel 3.10.0-1160.el7:DELETE"}},
  };
  InstalledSoftwareMap baseline;
  ParseRpmInstalledSoftware(
      rpm({Pkg("openssh-server", "7.4p1-21.el7"), Pkg("kernel", "3.10.0-1160.el7")}), baseline);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    InstalledSoftwareMap current;
    ASSERT_EQ(ParseRpmInstalledSoftware(step.output, current), nullptr);
    std::vector<std::string> changes;
    for (const auto& sw : diffInstalledSoftwareSnapShot(baseline, current)) {
      changes.push_back(sw.Name + " " + sw.Version +
                        (sw.UserName.empty() ? "" : ":" + sw.UserName));
    }
    EXPECT_EQ(changes, step.changes);
  }
}

// The packages as the line parser's Parse sees them, by the same rules.
InstalledSoftwareMap ThroughTheLineParser(const std::string& output) {
  const procparser::Config cfg{procparser::ModeSeparator, false, 0, "\t"};
  auto reader = MakeStringReader(output);
  auto data = procparser::NewParser()->Parse(cfg, *reader);
  InstalledSoftwareMap m;
  for (const auto& line : data.value.Lines) {
    if (line.Values.size() < 4) continue;
    const std::string& status = line.Values[3];
    if (!status.ends_with(" installed") && !status.ends_with(" triggers-pending") &&
        !status.ends_with(" triggers-awaited")) {
      continue;
    }
    std::string name = line.Values[0];
    name.erase(0, name.find_first_not_of('\''));
    m[name] = Pkg(name, line.Values[1], line.Values[2]);
  }
  return m;
}

TEST(ParseInstalledSoftware, SameLinesAsTheLineParser) {
  const std::string kOk = "install ok installed";
  const std::string inputs[] = {
      Slurp(ZR_TESTDATA_DIR "/dpkg_output.txt"),
      "'a\t1\tP\t" + kOk + "\r\n''b\t2\tQ\t" + kOk + "\r\n'",  // CRLF line ends
      "\n\n'a\t1\tP\t" + kOk + "\n\n",                         // blank lines
      // blanks and no-break spaces around values
      "'a\t 1 \t\xC2\xA0P Q\xC2\xA0\t " + kOk + "\n'",
      "'a\t\t1\tP\t" + kOk + "\n''b\t2\t\t\t" + kOk + "\n",  // empty fields vanish
      "'a\t1\tP\t" + kOk,                                    // no line end at the end
      "'a\t1\tP\t" + kOk + "\n'" + std::string(70000, 'x') + "\t1\tP\t" + kOk + "\n'b\t2\tQ\t" +
          kOk + "\n",  // over-long line
  };
  for (const auto& in : inputs) {
    InstalledSoftwareMap m;
    ASSERT_EQ(ParseInstalledSoftware(in, m), nullptr);
    EXPECT_EQ(m, ThroughTheLineParser(in)) << in.substr(0, 60);
  }
  InstalledSoftwareMap m;
  ParseInstalledSoftware(inputs[6], m);
  EXPECT_EQ(m.size(), 1u) << "an over-long line ends the input";
}

TEST(DiffInstalledSoftwareSnapShot, InstallsChangesAndRemovals) {
  InstalledSoftwareMap baseline{{"a", Pkg("a", "1.0")},
                                {"b", Pkg("b", "2.0")},
                                {"c", Pkg("c", "3.0")},
                                {"d", Pkg("d", "4.0")}};
  const InstalledSoftwareMap current{{"a", Pkg("a", "1.0")},
                                     {"b", Pkg("b", "2.1")},
                                     {"c", Pkg("c", "3.0", "Other")},
                                     {"e", Pkg("e", "5.0")}};
  const auto diff = diffInstalledSoftwareSnapShot(baseline, current);
  ASSERT_EQ(diff.size(), 4u);
  EXPECT_EQ(diff[0], Pkg("b", "2.1"));
  EXPECT_EQ(diff[1], Pkg("c", "3.0", "Other"));
  EXPECT_EQ(diff[2], Pkg("e", "5.0"));
  InstalledSoftware removed = Pkg("d", "4.0");
  removed.UserName = "DELETE";
  EXPECT_EQ(diff[3], removed);
  EXPECT_EQ(baseline, current);

  // Once taken in, the same map is no change.
  EXPECT_TRUE(diffInstalledSoftwareSnapShot(baseline, current).empty());
  // Everything gone.
  EXPECT_EQ(diffInstalledSoftwareSnapShot(baseline, {}).size(), 4u);
  EXPECT_TRUE(baseline.empty());
}

TEST(UnmarshalJSONForKestovaCfg, TolerantReader) {
  struct Case {
    const char* text;
    const char* version;
  };
  const Case cases[] = {
      {R"({"version":"1.2.3"})", "1.2.3"},
      {R"({"VerSION":"4.5.6"})", "4.5.6"},
      {R"(null)", ""},
      {R"({"name":"x","nested":{"version":"9.9.9"},"list":[1,{"a":[]}],"version":"1.0.0"})",
       "1.0.0"},
      {R"({"version":null,"other":true})", ""},
      {R"({"version":"1.0.0","Version":"2.0.0"})", "2.0.0"},
      {R"({"version":"1.2.3","build":)", "1.2.3"},
      {R"({"version":"3.0.0", bad)", "3.0.0"},
      {R"({"version":"1.2.3"} trailing garbage)", "1.2.3"},
      {R"({"build":12,"version":5,"Version":"7.7.7"})", ""},
      {R"({"version":{"major":1},"Version":"7.7.7"})", ""},
      {R"(["1.2.3"])", ""},
      {R"("1.2.3")", ""},
      {R"(garbage)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    asset::KestovaCfg cfg;
    EXPECT_EQ(unmarshalJSONForKestovaCfg(c.text, cfg), nullptr) << c.text;
    EXPECT_EQ(cfg.Version, c.version) << c.text;
  }
}

TEST(VersionOf, FirstMatchOfThePattern) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {{"2.10.1.7", "2.10.1"}, {"v5", ""},
                        {"1-2-3", "1-2-3"},     {"agent 10.2.33 build 4", "10.2.33"},
                        {"12345", "12345"},     {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(VersionOf(c.text), c.want) << c.text;
}

TEST(PollSchedule, DefaultsRunFromTenToTwenty) {
  const PollSchedule s = PollSchedule::From(0, 0);
  std::vector<std::int64_t> sleeps{s.First()};
  while (sleeps.size() < 13) sleeps.push_back(s.Next(sleeps.back()));
  EXPECT_EQ(sleeps,
            (std::vector<std::int64_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 10, 11}));
}

// A folder of fake package programs, each a shell script that logs its arguments and
// prints a file the test controls.
class SoftwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-software-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    settings_.DpkgQuery = dir_ + "/dpkg-query";
    settings_.Rpm = dir_ + "/rpm";
    settings_.AgentListedCommand = dir_ + "/dpkg-query -W | grep -i Kestova";
    settings_.PackageFile = dir_ + "/agent_packages.json";
    settings_.QueryTimeout = 10s;
    // A database of our own, so that the query runs again whenever a test changes what
    // the fake programs print.
    settings_.PackageDatabase = {dir_ + "/status", dir_ + "/updates"};
    std::ofstream(dir_ + "/status") << "0";
    fs::create_directory(dir_ + "/updates");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The program prints `listing` when asked for the bare list (-W alone) and the file
  // <name>.out otherwise; every call's arguments go to <name>.args, NUL-separated.
  void FakeProgram(const std::string& name, const std::string& listing = "") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\0' \"$@\" > '" << path << ".args'\n"
                        << "echo >> '" << path << ".runs'\n"
                        << "if [ \"$#\" -eq 1 ]; then printf '%s' '" << listing << "'; exit 0; fi\n"
                        << "cat '" << path << ".out'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Replaces the program's output at once, so that no run sees half of it, and then the
  // database, as installing or removing a package does.
  void SetOutput(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name + ".out";
    std::ofstream(path + ".tmp") << text;
    fs::rename(path + ".tmp", path);
    RewriteStatus();
  }
  // dpkg writes a new status file and renames it over the old one.
  void RewriteStatus() {
    std::ofstream(dir_ + "/status.new") << "0";
    fs::rename(dir_ + "/status.new", dir_ + "/status");
  }
  std::size_t Runs(const std::string& name) {
    const std::string runs = Slurp(dir_ + "/" + name + ".runs");
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::vector<std::string> Args(const std::string& name) {
    const std::string raw = Slurp(dir_ + "/" + name + ".args");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  void WritePackageFile(const std::string& text) { std::ofstream(settings_.PackageFile) << text; }

  std::string dir_;
  SoftwareSettings settings_;
};

TEST_F(SoftwareTest, DpkgQueryGetsItsFormatUnchanged) {
  zendrels::testing::LogCapture logs;
  FakeProgram("dpkg-query", "Kestova\t3.1.0\n");
  SetOutput("dpkg-query", QueryOutput({Pkg("bash", "5.2"), Pkg("Kestova", "3.1.0")}));
  auto snap = createInstalledSoftwareSnapShot("tag", settings_);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
  EXPECT_EQ(Args("dpkg-query"), (std::vector<std::string>{"-W"}))
      << "the agent check ran last, with -W alone";
  // dpkg lists the host agent: no package read from its file, which does not exist.
  EXPECT_EQ(snap.value.size(), 2u);
  EXPECT_EQ(snap.value["Kestova"].Publisher, "P");
  EXPECT_TRUE(logs.Contains("Installed Softwares collected successfully"));

  EXPECT_EQ(DpkgQueryArgs(), (std::vector<std::string>{
                                 "-W", "-f='${Package}\t${Version}\t${Maintainer}\t${Status}\n'"}));
  EXPECT_EQ(RpmQueryArgs(),
            (std::vector<std::string>{
                "-qa", "--queryformat",
                "'%{NAME}\t%|EPOCH?{%{EPOCH}:}:{}|%{VERSION}-%{RELEASE}\t%{DISTRIBUTION}\n'"}));
}

// This machine's settings are the defaults; a host root points both programs and the
// database watch at the host's tree.
TEST(SoftwareSettingsFor, ThisMachineAsAlwaysAHostRootItsDatabases) {
  const SoftwareSettings defaults;
  const SoftwareSettings own = SettingsFor(*RealMachine());
  EXPECT_EQ(own.Root, "");
  EXPECT_EQ(own.AgentListedCommand, defaults.AgentListedCommand);
  EXPECT_EQ(own.PackageDatabase, defaults.PackageDatabase);
  EXPECT_EQ(DpkgQueryArgs(""), DpkgQueryArgs());

  const SoftwareSettings host = SettingsFor(*MachineAt("/host/"));
  EXPECT_EQ(host.Root, "/host");
  EXPECT_EQ(host.PackageDatabase,
            (std::vector<std::string>{"/host/var/lib/dpkg/status", "/host/var/lib/dpkg/updates",
                                      "/host/var/lib/rpm", "/host/usr/lib/sysimage/rpm"}));
  EXPECT_EQ(host.PackageFile, defaults.PackageFile) << "the agent's file is where the agent is";
  std::vector<std::string> dpkg = DpkgQueryArgs();
  dpkg.insert(dpkg.begin(), "--admindir=/host/var/lib/dpkg");
  EXPECT_EQ(DpkgQueryArgs("/host"), dpkg);
  std::vector<std::string> rpm = RpmQueryArgs();
  rpm.insert(rpm.begin(), {"--root", "/host"});
  EXPECT_EQ(RpmQueryArgs("/host"), rpm);
}

// The real dpkg-query over a host's status file, under a root whose name a shell would
// split: the packages and the agent check both come from that file.
TEST(SoftwareSettingsFor, HostRootPackagesComeFromItsStatusFile) {
  zendrels::testing::LogCapture logs;
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg-query here";
  const std::string root = ::testing::TempDir() + "/zr host's root";
  fs::remove_all(root);
  fs::create_directories(root + "/var/lib/dpkg");
  std::ofstream(root + "/var/lib/dpkg/status")
      << "Package: zr-hostpkg\nStatus: install ok installed\nMaintainer: Host Maker\n"
         "Architecture: all\nVersion: 1.2-3\nDescription: x\n\n"
         "Package: kestova\nStatus: install ok installed\nMaintainer: Halvik\n"
         "Architecture: all\nVersion: 2.0\nDescription: y\n";
  auto snap = createInstalledSoftwareSnapShot("tag", SettingsFor(*MachineAt(root)));
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err) << logs.Text();
  ASSERT_EQ(snap.value.size(), 2u) << logs.Text();
  EXPECT_EQ(snap.value["zr-hostpkg"].Version, "1.2-3");
  EXPECT_EQ(snap.value["zr-hostpkg"].Publisher, "Host Maker");
  EXPECT_EQ(snap.value["kestova"].Version, "2.0") << "listed by the host's dpkg, no file read";
  fs::remove_all(root);
}

// A host machine whose programs are a fake runner's: the snapshot, and the watcher given
// the machine, run the package programs through it, with the host root's arguments, and
// start no real program.
TEST(SoftwareRunner, SnapshotAndWatcherRunTheMachinesPrograms) {
  zendrels::testing::LogCapture logs;
  auto runner = std::make_shared<zendrels::testing::FakeEnv>();
  runner->programs["dpkg-query"] = {QueryOutput({Pkg("bash", "5.2"), Pkg("zr-hostpkg", "1.0")}),
                                    nullptr};
  runner->programs["bash"] = {"kestova\t2.0\n", nullptr};  // listed: no package file read
  auto host = std::make_shared<Machine>(*MachineAt("/zr-no-host"));
  host->env = runner;
  host->clock = std::make_shared<zendrels::testing::QuickClock>(10ms);

  const SoftwareSettings settings = SettingsFor(*host);
  auto snap = createInstalledSoftwareSnapShot("tag", settings);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
  EXPECT_EQ(snap.value.size(), 2u);
  EXPECT_EQ(snap.value["zr-hostpkg"], Pkg("zr-hostpkg", "1.0"));
  std::vector<std::string> dpkg = DpkgQueryArgs("/zr-no-host");
  dpkg.insert(dpkg.begin(), "dpkg-query");
  EXPECT_EQ(runner->Calls(), (std::vector<std::vector<std::string>>{
                                 dpkg, {"bash", "-c", settings.AgentListedCommand}}));

  config::Event event;
  event.Name = "software";
  event.API.PollingIntervalInSec = 1;
  zendrels::testing::WatcherRun watcher(
      [](WatchArgs& args) { ListenInstalledSoftwareEvents(args); }, event, "txn-host", host);
  ASSERT_TRUE(zendrels::testing::Eventually([&] {
    return logs.Contains("Configurable Installed Software Values are PollingIntervalInSec: 1");
  }));
  runner->Set("dpkg-query", {QueryOutput({Pkg("bash", "5.2"), Pkg("zr-hostpkg", "1.1")}), nullptr});
  auto changed = watcher.Take();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->EventType, "assetLinuxInstalledSoftware");
  EXPECT_EQ(changed->TxnID, "txn-host");
  EXPECT_TRUE(logs.Contains("Name:zr-hostpkg Publisher:P Version:1.1"));
  EXPECT_TRUE(watcher.StopAndWaitEnd());
  for (const auto& call : runner->Calls()) {
    EXPECT_TRUE(call[0] == "dpkg-query" || call[0] == "bash") << call[0];
  }
}

// Only an answer a program gave by running to an exit status of its own is kept for the
// next snapshot: one that could not start, or that a signal ended, is asked again.
TEST(SoftwareRunner, MemoKeepsOnlyAnswersOfProgramsThatRanToTheirEnd) {
  zendrels::testing::LogCapture logs;
  const std::string database = ::testing::TempDir() + "/zr-software-runner-status";
  std::ofstream(database) << "0";
  struct Case {
    const char* what;
    std::optional<zendrels::testing::FakeEnv::Run> dpkg;  // none: it cannot start
    std::uint64_t runs;  // over two snapshots: dpkg-query, rpm, the agent check, and again
  };
  const Case cases[] = {
      {"dpkg-query exits 1", zendrels::testing::FakeEnv::Run{"", ExitStatusError(1)}, 3},
      {"dpkg-query cannot start", std::nullopt, 4},
      {"dpkg-query killed by a signal",
       zendrels::testing::FakeEnv::Run{"", MakeError("signal: killed")}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto runner = std::make_shared<zendrels::testing::FakeEnv>();
    if (c.dpkg) runner->programs["dpkg-query"] = *c.dpkg;
    runner->programs["rpm"] = {QueryOutput({Pkg("bash", "5.1")}, false), nullptr};
    // grep found nothing; the host agent's file does not exist, which only costs a line.
    runner->programs["bash"] = {"", ExitStatusError(1)};
    SoftwareSettings settings;
    settings.Runner = runner;
    settings.PackageFile = database + ".none";
    auto memo = std::make_shared<PackageQueryMemo>(std::vector<std::string>{database}, 1h);
    for (int i = 0; i < 2; ++i) {
      auto snap = createInstalledSoftwareSnapShot("tag", settings, {}, memo);
      ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
      EXPECT_EQ(snap.value.size(), 1u);
    }
    EXPECT_EQ(memo->ProgramsRun(), c.runs);
    EXPECT_EQ(runner->Calls().size(), c.runs);
  }
  fs::remove(database);
}

TEST_F(SoftwareTest, RpmWhenDpkgIsMissingAndTheAgentFromItsFile) {
  zendrels::testing::LogCapture logs;
  settings_.DpkgQuery = dir_ + "/no-dpkg-query";
  settings_.AgentListedCommand = dir_ + "/no-dpkg-query -W | grep -i Kestova";
  FakeProgram("rpm");
  SetOutput("rpm", QueryOutput({Pkg("bash", "5.1.8-6.el9", "Rocky Linux")}, false));
  WritePackageFile(R"({"Name":"agent","VERSION":"2.10.1.7"})");

  auto snap = createInstalledSoftwareSnapShot("tag", settings_);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
  EXPECT_EQ(Args("rpm"), RpmQueryArgs());
  ASSERT_EQ(snap.value.size(), 2u);
  EXPECT_EQ(snap.value["bash"], Pkg("bash", "5.1.8-6.el9", "Rocky Linux"));
  EXPECT_EQ(snap.value["Kestova"], Pkg("Kestova", "2.10.1", "Halvik"));

  // Without the package file the snapshot still succeeds, less the agent, with a line.
  fs::remove(settings_.PackageFile);
  snap = createInstalledSoftwareSnapShot("tag", settings_);
  ASSERT_TRUE(snap.ok()) << ErrorText(snap.err);
  EXPECT_EQ(snap.value.size(), 1u);
  EXPECT_TRUE(
      logs.Contains("Issue occurred while getting custom installed softwares. Reason : open " +
                    settings_.PackageFile + ": no such file or directory"));
}

TEST_F(SoftwareTest, NeitherPackageManagerFailsTheSnapshot) {
  zendrels::testing::LogCapture logs;
  settings_.DpkgQuery = dir_ + "/no-dpkg-query";
  settings_.Rpm = dir_ + "/no-rpm";
  WritePackageFile(R"({"version":"1.0.0"})");
  auto snap = createInstalledSoftwareSnapShot("tag", settings_);
  EXPECT_FALSE(snap.ok());
  EXPECT_TRUE(snap.value.empty());

  // A watcher whose first snapshot fails ends by itself.
  config::Event event;
  event.Name = "software";
  auto run = [s = settings_](WatchArgs& args) { ListenInstalledSoftwareEvents(args, s); };
  zendrels::testing::WatcherRun watcher(run, event, "txn-none");
  EXPECT_TRUE(watcher.WaitEnd());
  EXPECT_TRUE(logs.Contains("Unable to fetch Data Unable to create Installed Software SnapShot"));
  EXPECT_EQ(logs.Count("Closing listener for installed software Listener : {software"), 1u);
}

TEST_F(SoftwareTest, TimeOutKillsAndReapsTheQuery) {
  zendrels::testing::LogCapture logs;
  const std::string pidFile = dir_ + "/pid";
  {
    std::ofstream(settings_.DpkgQuery)
        << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 60\n";
  }
  fs::permissions(settings_.DpkgQuery, fs::perms::owner_all);
  settings_.QueryTimeout = 1s;

  auto snap = createInstalledSoftwareSnapShot("tag", settings_);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(ErrorText(snap.err), "Installed Software query timeout");
  EXPECT_TRUE(snap.value.empty());
  EXPECT_TRUE(logs.Contains("Unable to fetch Data Install Software command timeout."));

  const std::string pidText = Slurp(pidFile);
  ASSERT_FALSE(pidText.empty()) << "the fake query did not start within the time-out";
  const pid_t pid = static_cast<pid_t>(std::stol(pidText));
  // Gone, not a zombie: a zombie would still accept the probe.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The host agent's package file is a FIFO nobody writes: a snapshot times out as a
// whole, and a watcher blocked on it still ends at once at its stop.
TEST_F(SoftwareTest, BlockingPackageFileHoldsUpNeitherSnapshotNorStop) {
  zendrels::testing::LogCapture logs;
  FakeProgram("dpkg-query", "");
  SetOutput("dpkg-query", QueryOutput({Pkg("bash", "5.2")}));
  settings_.AgentListedCommand = "true";  // nothing listed: the file is read
  ASSERT_EQ(::mkfifo(settings_.PackageFile.c_str(), 0600), 0);
  settings_.QueryTimeout = 300ms;
  for (int i = 0; i < 2; ++i) {
    auto snap = createInstalledSoftwareSnapShot("tag", settings_);
    EXPECT_EQ(ErrorText(snap.err), "Installed Software query timeout");
  }

  settings_.QueryTimeout = 10s;
  config::Event event;
  event.Name = "software";
  auto run = [s = settings_](WatchArgs& args) { ListenInstalledSoftwareEvents(args, s); };
  fs::remove(dir_ + "/dpkg-query.args");
  zendrels::testing::WatcherRun watcher(run, event, "txn-fifo");
  // Past the package query, the first snapshot goes on to the file.
  ASSERT_TRUE(zendrels::testing::Eventually([&] { return fs::exists(dir_ + "/dpkg-query.args"); }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(watcher.StopAndWaitEnd(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(logs.Count("Closing listener for installed software Listener : {software"), 1u);
  // Free the read still waiting on the FIFO: later tests' reads would queue behind it.
  const int fifo = ::open(settings_.PackageFile.c_str(), O_WRONLY | O_NONBLOCK);
  if (fifo >= 0) ::close(fifo);
}

// The memo must change nothing but the number of program runs: at every step the
// snapshot through the memo and one that runs the query anew give the same changes.
TEST_F(SoftwareTest, QueryMemoGivesTheSameChangesAsRunningEveryTime) {
  zendrels::testing::LogCapture logs;
  FakeProgram("dpkg-query");  // does not list the host agent: it comes from its file
  WritePackageFile(R"({"version":"1.0.0"})");
  SetOutput("dpkg-query", QueryOutput({Pkg("bash", "5.2"), Pkg("curl", "7.88")}));
  auto memo = std::make_shared<PackageQueryMemo>(settings_.PackageDatabase, 1h);

  struct Step {
    const char* what;
    std::function<void()> act;
    bool queryRuns;
    std::vector<std::string> changes;  // name, or name:DELETE, in the diff's order
  };
  auto utime = [&](const std::string& path) {
    const timespec later[2] = {{0, UTIME_OMIT}, {4102444800, 0}};  // 2100-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  };
  const Step steps[] = {
      {"first snapshot", [] {}, true, {"Kestova", "bash", "curl"}},
      {"nothing changed", [] {}, false, {}},
      {"jq installed",
       [&] {
         SetOutput("dpkg-query",
                   QueryOutput({Pkg("bash", "5.2"), Pkg("curl", "7.88"), Pkg("jq", "1.6")}));
       },
       true,
       {"jq"}},
      {"status file touched, nothing changed", [&] { utime(dir_ + "/status"); }, true, {}},
      {"curl removed, seen only in the journal folder",
       [&] {
         const std::string out = dir_ + "/dpkg-query.out";
         std::ofstream(out + ".tmp") << QueryOutput({Pkg("bash", "5.2"), Pkg("jq", "1.6")});
         fs::rename(out + ".tmp", out);
         std::ofstream(dir_ + "/updates/0001") << "journal";
       },
       true,
       {"curl:DELETE"}},
      {"journal entry rewritten in place",
       [&] { std::ofstream(dir_ + "/updates/0001", std::ios::app) << "+"; },
       true,
       {}},
      {"the host agent's file changed, the database did not",
       [&] { WritePackageFile(R"({"version":"2.0.0"})"); },
       false,
       {"Kestova"}},
  };

  InstalledSoftwareMap withMemo, everyTime;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const std::uint64_t before = memo->ProgramsRun();
    auto a = createInstalledSoftwareSnapShot("tag", settings_, {}, memo);
    const bool ran = memo->ProgramsRun() != before;
    auto b = createInstalledSoftwareSnapShot("tag", settings_);
    ASSERT_TRUE(a.ok()) << ErrorText(a.err);
    ASSERT_TRUE(b.ok()) << ErrorText(b.err);
    EXPECT_EQ(ran, step.queryRuns);
    const auto da = diffInstalledSoftwareSnapShot(withMemo, a.value);
    const auto db = diffInstalledSoftwareSnapShot(everyTime, b.value);
    EXPECT_EQ(da, db);
    std::vector<std::string> names;
    for (const auto& sw : da)
      names.push_back(sw.UserName.empty() ? sw.Name : sw.Name + ":" + sw.UserName);
    EXPECT_EQ(names, step.changes);
  }

  // Answers are reused for at most their maximum age, however quiet the database.
  auto young = std::make_shared<PackageQueryMemo>(settings_.PackageDatabase, 0s);
  ASSERT_TRUE(createInstalledSoftwareSnapShot("tag", settings_, {}, young).ok());
  ASSERT_TRUE(createInstalledSoftwareSnapShot("tag", settings_, {}, young).ok());
  EXPECT_EQ(young->ProgramsRun(), 4u) << "dpkg-query and the agent check, twice";

  // Without a database to watch, or after a failed snapshot, the programs run every time.
  auto blind = std::make_shared<PackageQueryMemo>(std::vector<std::string>{dir_ + "/none"}, 1h);
  ASSERT_TRUE(createInstalledSoftwareSnapShot("tag", settings_, {}, blind).ok());
  ASSERT_TRUE(createInstalledSoftwareSnapShot("tag", settings_, {}, blind).ok());
  EXPECT_EQ(blind->ProgramsRun(), 4u);
  SoftwareSettings broken = settings_;
  broken.DpkgQuery = dir_ + "/no-dpkg-query";
  broken.Rpm = dir_ + "/no-rpm";
  auto failing = std::make_shared<PackageQueryMemo>(settings_.PackageDatabase, 1h);
  EXPECT_FALSE(createInstalledSoftwareSnapShot("tag", broken, {}, failing).ok());
  EXPECT_FALSE(createInstalledSoftwareSnapShot("tag", broken, {}, failing).ok());
  EXPECT_EQ(failing->ProgramsRun(), 4u) << "dpkg-query and rpm, twice";
}

TEST_F(SoftwareTest, WatcherReportsEachChangeOnce) {
  zendrels::testing::LogCapture logs;
  FakeProgram("dpkg-query", "Kestova\n");
  SetOutput("dpkg-query", QueryOutput({Pkg("bash", "5.2"), Pkg("curl", "7.88")}));

  config::Event event;
  event.Name = "software";
  event.Type = "linuxInstalledSoftware";
  event.API.PollingIntervalInSec = 1;
  SoftwareSettings s = settings_;
  auto run = [s](WatchArgs& args) { ListenInstalledSoftwareEvents(args, s); };
  zendrels::testing::WatcherRun watcher(run, event, "txn-sw",
                                        zendrels::testing::FixtureMachine("", "", 10ms));
  ASSERT_TRUE(zendrels::testing::Eventually([&] {
    return logs.Contains("Configurable Installed Software Values are PollingIntervalInSec: 1");
  }));

  // An install and an upgrade: one event carrying the watcher's first transaction id.
  SetOutput("dpkg-query",
            QueryOutput({Pkg("bash", "5.2.15"), Pkg("curl", "7.88"), Pkg("jq", "1.6")}));
  auto first = watcher.Take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->EventType, "assetLinuxInstalledSoftware");
  EXPECT_EQ(first->EventDataBytes, "");
  EXPECT_EQ(first->TxnID, "txn-sw");
  EXPECT_TRUE(
      logs.Contains("Asset InstalledSoftware changed data for[{Name:bash Publisher:P "
                    "Version:5.2.15 InstallDate:0001-01-01T00:00:00Z UserName: "));

  // A removal: one more event under a new random id.
  SetOutput("dpkg-query", QueryOutput({Pkg("bash", "5.2.15"), Pkg("jq", "1.6")}));
  auto second = watcher.Take();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->TxnID.size(), 36u);
  EXPECT_NE(second->TxnID, "txn-sw");
  EXPECT_TRUE(logs.Contains("UserName:DELETE"));
  EXPECT_EQ(logs.Count("Asset InstalledSoftware changed data for"), 2u);

  // The database rewritten without a change: the query runs again, and no event follows
  // once that cycle is over.
  const std::size_t runs = Runs("dpkg-query");
  RewriteStatus();
  ASSERT_TRUE(zendrels::testing::Eventually([&] { return Runs("dpkg-query") > runs; }));
  const std::size_t cycles = logs.Count("Received event in default");
  ASSERT_TRUE(zendrels::testing::Eventually(
      [&] { return logs.Count("Received event in default") >= cycles + 2; }));
  EXPECT_EQ(logs.Count("Asset InstalledSoftware changed data for"), 2u);

  EXPECT_TRUE(watcher.StopAndWaitEnd());
  EXPECT_TRUE(logs.Contains("Main context closed. Evnt {software"));
  EXPECT_EQ(logs.Count("Closing listener for installed software Listener : {software"), 1u);
}

}  // namespace
}  // namespace zendrels::events::software
