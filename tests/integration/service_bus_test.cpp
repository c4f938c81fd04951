// The service watcher taking systemd's changes from the bus (serviceEventsRealtime): a
// private dbus-daemon with a stand-in for systemd's manager on it, the plugin pointed at
// it through DBUS_SYSTEM_BUS_ADDRESS. The stand-in also keeps the unit files and the
// stand-in systemctl's listing in step, so polling sees the same machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kBusData = std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bus";

class ServiceBusTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    // The import probe also fails when python3 itself is missing, so one check covers both.
    // GTEST_SKIP returns from here, and GoogleTest then leaves the test body out.
    if (!fs::exists("/usr/bin/dbus-daemon") ||
        std::system("/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, gi' >/dev/null 2>&1") !=
            0) {
      GTEST_SKIP() << "dbus-daemon or python3-dbus/python3-gi missing (scripts/install-deps)";
    }
    root_ = P("machine");
    fs::create_directories(root_ + "/run/systemd/system");
    fs::create_directories(P("bin"));
    fs::create_directories(P("ctl"));
    fs::copy_file(std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bin/systemctl",
                  P("bin/systemctl"));
    // a runs, b is stopped, c runs.
    std::ofstream(P("state.json")) << R"({
      "a.service": {"active": "active", "exec": ["/usr/bin/a", "--x"], "user": "alice"},
      "b.service": {"active": "inactive", "exec": ["/usr/bin/b"], "type": "forking"},
      "c.service": {"active": "active", "exec": ["/usr/bin/c"], "type": "idle"}})";
  }

  std::string Address() const { return "unix:path=" + P("bus.sock"); }

  void StartBus() {
    // Matters on a second start, when the first daemon may have left its socket file; on the first
    // start there is nothing to remove, which is no error.
    fs::remove(P("bus.sock"));
    // With --nofork the daemon stays the process spawned here, so that Signal and Wait in StopBus
    // act on the daemon itself and not on a parent that has already exited.
    bus_ = std::make_unique<TestProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + kBusData + "/bus.conf",
                                 "--address=" + Address(), "--nofork", "--nopidfile"},
        dir_);
    ASSERT_TRUE(Eventually([&] { return UnixSocketListening(P("bus.sock")); })) << bus_->Stderr();
  }

  // A stand-in for the manager; with takeOver it takes systemd's name from the one that
  // holds it, logging to a log of its own.
  void StartFake(bool takeOver = false) {
    const std::string log = takeOver ? "fake2.log" : "fake.log";
    const std::size_t readies = CountOf(ReadWhole(P(log)), "ready");
    std::vector<std::string> argv = FakeArgv(Address(), log);
    if (takeOver) argv.insert(argv.begin(), {"/usr/bin/env", "FAKE_SYSTEMD_TAKEOVER=1"});
    auto fake = std::make_unique<TestProcess>(argv, dir_);
    ASSERT_TRUE(Eventually([&] { return CountOf(ReadWhole(P(log)), "ready") > readies; }))
        << fake->Stderr();
    if (takeOver) {
      old_ = std::move(fake_);
      log_ = log;
    }
    fake_ = std::move(fake);
  }

  std::vector<std::string> FakeArgv(const std::string& address,
                                    const std::string& log = "fake.log") const {
    return {"/usr/bin/python3",
            kBusData + "/fake_systemd.py",
            address,
            P("state.json"),
            root_,
            P("bin/systemctl.out"),
            P("ctl"),
            P(log)};
  }

  void StopBus() {
    fake_->Signal(SIGTERM);
    ASSERT_TRUE(fake_->Wait(10s).has_value());
    bus_->Signal(SIGTERM);
    ASSERT_TRUE(bus_->Wait(10s).has_value());
  }

  std::string FakeLog() const { return ReadWhole(P(log_)); }

  // Has a stand-in (the one holding systemd's name unless told) run one command, and waits
  // until it is done.
  void Command(const json& cmd, TestProcess* fake = nullptr, const std::string& log = {}) {
    if (fake == nullptr) fake = fake_.get();
    const std::string logName = log.empty() ? log_ : log;
    char name[32];
    std::snprintf(name, sizeof name, "%06d", ++seq_);
    std::ofstream(P("ctl/tmp")) << cmd.dump();
    fs::rename(P("ctl/tmp"), P(std::string("ctl/cmd-") + name + ".json"));
    fake->Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] {
      return ReadWhole(P(logName)).find(std::string("done ") + name) != std::string::npos;
    })) << ReadWhole(P(logName))
        << fake->Stderr();
  }

  // The calls a stand-in was asked, by method.
  json Counts(TestProcess* fake = nullptr, const std::string& log = {}) {
    const std::string logName = log.empty() ? log_ : log;
    Command({{"op", "counts"}}, fake, logName);
    const std::string text = ReadWhole(P(logName));
    const std::size_t at = text.rfind("counts ");
    return json::parse(text.substr(at + 7, text.find('\n', at) - at - 7));
  }

  // The plugin's CPU time, user and system, since it started.
  std::chrono::milliseconds PluginCpu() const {
    std::istringstream in(ReadWhole("/proc/" + std::to_string(proc_->pid()) + "/stat"));
    std::string field;
    long long ticks = 0;
    // Fields 14 and 15; the name (field 2) holds no blank here.
    for (int i = 1; i <= 15 && in >> field; ++i) {
      if (i >= 14) ticks += std::stoll(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

  void Launch(bool realtime, int pollingSec) {
    LaunchPlugin(R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
        "reloadConfig": "/zendrels/config/refresh"}, "agentPath": {"data": "/zendrels/data"},
        "logLevel": "DEBUG", "hostRoot": ")" +
                     root_ + R"(", )" +
                     std::string(realtime ? R"("serviceEventsRealtime": true, )" : "") +
                     R"("events": [{"name": "services", "type": "service",
        "pluginPaths": ["/zendrels/service"],
        "api": {"pollingIntervalInSec": )" +
                     std::to_string(pollingSec) + R"(, "thresholdServiceInSec": 1}}]})",
                 {"PATH=" + P("bin") + ":/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
  }

  // The bus, its stand-in for systemd, the agent, and a plugin that has taken the bus.
  void LaunchOnTheBus(int pollingSec) {
    // The log line awaited at the end shows that the plugin has taken the bus, so changes a test
    // makes afterwards do not race with its start. A failed ASSERT only returns from the function
    // it stands in, hence the ASSERT_NO_FATAL_FAILURE around calls to this.
    StartBus();
    StartFake();
    StartSim();
    Launch(true, pollingSec);
    ASSERT_TRUE(Eventually([&] {
      return LogHas("Service changes from systemd's bus as they happen");
    })) << Log();
  }

  // Every record reported so far for one service, in order.
  std::vector<json> Reported(const std::string& name) const {
    // A body that does not parse comes back as a discarded value instead of throwing, and is
    // skipped as not an object. Repeated records are kept, which is what lets the tests count
    // them.
    std::vector<json> out;
    for (const auto& ev : Sent("/zendrels/service")) {
      const json body = json::parse(ev.taskBody, nullptr, false);
      if (!body.is_object() || !body["services"].is_array()) continue;
      for (const json& svc : body["services"]) {
        if (svc.value("serviceName", "") == name) out.push_back(svc);
      }
    }
    return out;
  }

  // Looks at the whole history, not the latest record, so it can only await a status the service
  // has not been reported with before.
  bool ReportedWith(const std::string& name, const std::string& status) const {
    for (const json& r : Reported(name)) {
      if (r.value("serviceStatus", "") == status) return true;
    }
    return false;
  }

  std::size_t Cycles() const { return LogCount("Received event in default"); }
  // Counts from the moment of the call: with 7 cycles logged and n = 3 it returns at 10.
  void WaitCycles(std::size_t n) {
    const std::size_t start = Cycles();
    ASSERT_TRUE(Eventually([&] { return Cycles() >= start + n; }, 30s)) << Log();
  }

  std::string root_;
  int seq_ = 0;
  std::string log_ = "fake.log";  // the log of the stand-in holding systemd's name
  std::unique_ptr<TestProcess> bus_, fake_, old_;
};

TEST_F(ServiceBusTest, EachChangeOnTheBusIsReportedOnceWithItsRecord) {
  // Polling alone would take up to a minute to see a change.
  ASSERT_NO_FATAL_FAILURE(LaunchOnTheBus(60));
  // systemd's manager sends its unit signals only once a client has called Subscribe, so the first
  // change waits for that call.
  ASSERT_TRUE(Eventually([&] { return FakeLog().find("call Subscribe") != std::string::npos; }));

  Command({{"op", "set"}, {"name", "b.service"}, {"active", "active"}});
  Command({{"op", "set"}, {"name", "a.service"}, {"active", "inactive"}});
  Command({{"op", "set"}, {"name", "c.service"}, {"active", "failed"}});
  // The argument with a space must come back quoted, as --name "two words" in executablePath;
  // joined plainly it would read as two arguments.
  Command({{"op", "add"},
           {"name", "d.service"},
           {"active", "active"},
           {"exec", {"/usr/bin/d", "--name", "two words"}},
           {"user", "dora"}});
  ASSERT_TRUE(Eventually(
      [&] {
        return ReportedWith("b.service", "running") && ReportedWith("a.service", "stopped") &&
               ReportedWith("c.service", "failed") && ReportedWith("d.service", "running");
      },
      20s))
      << Log();

  Command({{"op", "add"},
           {"name", "m.service"},
           {"active", "inactive"},
           {"load", "masked"},
           {"exec", {"/usr/bin/m"}}});
  // The DELETE record expected below still carries the command and type of b.service, although its
  // unit is gone by then.
  Command({{"op", "remove"}, {"name", "b.service"}});
  // Only the command changes; a.service stays stopped. Its second record therefore has the same
  // status as the first, and the wait below has to look at the count and the path instead.
  Command({{"op", "reload"}, {"name", "a.service"}, {"exec", {"/usr/bin/a", "--y"}}});
  ASSERT_TRUE(Eventually(
      [&] {
        const auto a = Reported("a.service");
        return ReportedWith("b.service", "DELETE") && ReportedWith("m.service", "stopped") &&
               a.size() == 2 && a[1].value("executablePath", "") == "/usr/bin/a --y";
      },
      20s))
      << Log();
  // A last change as a marker: anything reported twice would be by the time it is.
  Command({{"op", "add"}, {"name", "e.service"}, {"active", "active"}, {"exec", {"/usr/bin/e"}}});
  ASSERT_TRUE(Eventually([&] { return ReportedWith("e.service", "running"); }, 20s)) << Log();

  // Each change once, and nothing else.
  const std::map<std::string, std::vector<json>> want = {
      {"a.service",
       {{{"serviceName", "a.service"},
         {"displayName", "a"},
         {"executablePath", "/usr/bin/a --x"},
         {"startupType", "simple"},
         {"isNewService", false},
         {"serviceStatus", "stopped"},
         {"logOnAs", "alice"},
         {"stopEnableAction", false},
         {"delayedAutoStart", false},
         {"win32ExitCode", 0},
         {"serviceSpecificExitCode", 0},
         {"winServiceType", 0}},
        {{"serviceName", "a.service"},
         {"displayName", "a"},
         {"executablePath", "/usr/bin/a --y"},
         {"startupType", "simple"},
         {"isNewService", false},
         {"serviceStatus", "stopped"},
         {"logOnAs", "alice"},
         {"stopEnableAction", false},
         {"delayedAutoStart", false},
         {"win32ExitCode", 0},
         {"serviceSpecificExitCode", 0},
         {"winServiceType", 0}}}},
      {"b.service",
       {{{"serviceName", "b.service"},
         {"displayName", "b"},
         {"executablePath", "/usr/bin/b"},
         {"startupType", "forking"},
         {"isNewService", false},
         {"serviceStatus", "running"},
         {"stopEnableAction", false},
         {"delayedAutoStart", false},
         {"win32ExitCode", 0},
         {"serviceSpecificExitCode", 0},
         {"winServiceType", 0}},
        {{"serviceName", "b.service"},
         {"displayName", "b"},
         {"executablePath", "/usr/bin/b"},
         {"startupType", "forking"},
         {"isNewService", false},
         {"serviceStatus", "DELETE"},
         {"stopEnableAction", false},
         {"delayedAutoStart", false},
         {"win32ExitCode", 0},
         {"serviceSpecificExitCode", 0},
         {"winServiceType", 0}}}},
      {"c.service",
       {{{"serviceName", "c.service"},
         {"displayName", "c"},
         {"executablePath", "/usr/bin/c"},
         {"startupType", "idle"},
         {"isNewService", false},
         {"serviceStatus", "failed"},
         {"stopEnableAction", false},
         {"delayedAutoStart", true},
         {"win32ExitCode", 0},
         {"serviceSpecificExitCode", 0},
         {"winServiceType", 0}}}},
      {"d.service",
       {{{"serviceName", "d.service"},
         {"displayName", "d"},
         {"executablePath", "/usr/bin/d --name \"two words\""},
         {"startupType", "simple"},
         {"isNewService", true},
         {"serviceStatus", "running"},
         {"logOnAs", "dora"},
         {"stopEnableAction", false},
         {"delayedAutoStart", false},
         {"win32ExitCode", 0},
         {"serviceSpecificExitCode", 0},
         {"winServiceType", 0}}}},
  };
  // A masked unit: systemd loads no file for it, so no type, command or user.
  EXPECT_EQ(json(Reported("m.service")), json({{{"serviceName", "m.service"},
                                                {"displayName", "m"},
                                                {"isNewService", true},
                                                {"serviceStatus", "stopped"},
                                                {"stopEnableAction", false},
                                                {"delayedAutoStart", false},
                                                {"win32ExitCode", 0},
                                                {"serviceSpecificExitCode", 0},
                                                {"winServiceType", 0}}}));
  // Whole lists are compared, so an extra, missing or misplaced record fails, and so does an extra
  // member: b.service must have no logOnAs. The order of members within a record does not matter.
  for (const auto& [name, records] : want) {
    EXPECT_EQ(json(Reported(name)), json(records)) << name;
  }
  // Shows that the plugin did not fall back to polling at any point in the test.
  EXPECT_EQ(LogCount("polling instead"), 0u) << Log();
  StopPlugin(5s);
}

TEST_F(ServiceBusTest, BusAwayPollsAndBackReportsNothingTwice) {
  // Polls every second, so that a change made during the outage is seen soon.
  ASSERT_NO_FATAL_FAILURE(LaunchOnTheBus(1));

  StopBus();
  ASSERT_TRUE(Eventually([&] { return LogHas("polling instead"); })) << Log();
  // A change while nobody answers on the bus: polling sees it.
  TestProcess set(
      [&] {
        auto argv = FakeArgv("-");
        argv.push_back(R"({"op": "set", "name": "b.service", "active": "active"})");
        return argv;
      }(),
      dir_);
  // Exit status 0 means the change is made before the wait for its report starts; a run that times
  // out gives no value and fails here too.
  ASSERT_EQ(set.Wait(), 0) << set.Stderr();
  ASSERT_TRUE(Eventually([&] { return ReportedWith("b.service", "running"); }, 20s)) << Log();

  StartBus();
  StartFake();
  // The log keeps the line from the first connection, so the second one brings the count to 2.
  ASSERT_TRUE(Eventually(
      [&] { return LogCount("Service changes from systemd's bus as they happen") == 2; }, 20s))
      << Log();
  // Gives the plugin time to repeat b.service, which it learned of by polling, now that the bus
  // shows it as running as well.
  WaitCycles(3);
  Command({{"op", "set"}, {"name", "c.service"}, {"active", "inactive"}});
  ASSERT_TRUE(Eventually([&] { return ReportedWith("c.service", "stopped"); }, 20s)) << Log();
  WaitCycles(3);

  // One record each for the change seen by polling and the one seen on the bus, none for the
  // untouched service, and one fallback for the one outage.
  EXPECT_EQ(Reported("b.service").size(), 1u) << Log();
  EXPECT_EQ(Reported("c.service").size(), 1u) << Log();
  EXPECT_TRUE(Reported("a.service").empty()) << Log();
  EXPECT_EQ(LogCount("polling instead"), 1u) << Log();
  StopPlugin(5s);
}

// Cycles with nothing said on the bus ask the bus for nothing and leave the snapshot file
// alone, yet write it again when it was deleted, and still report a change that follows.
TEST_F(ServiceBusTest, QuietCyclesAskNothingAndKeepTheSnapshotFile) {
  ASSERT_NO_FATAL_FAILURE(LaunchOnTheBus(1));
  WaitCycles(2);
  auto listings = [&] { return Counts().value("ListUnitsByPatterns", 0); };
  const std::string snapshot = P("service_snapshot.json");
  const std::string full = ReadWhole(snapshot);
  ASSERT_NE(full.find("c.service"), std::string::npos) << full;
  struct stat before {};
  ASSERT_EQ(::stat(snapshot.c_str(), &before), 0);
  const int listed = listings();
  WaitCycles(4);
  // A listing every sixty polls guards against a lost signal; one may fall in the window.
  EXPECT_LE(listings(), listed + 1);
  struct stat after {};
  ASSERT_EQ(::stat(snapshot.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  fs::remove(snapshot);
  EXPECT_TRUE(Eventually([&] { return ReadWhole(snapshot) == full; })) << Log();
  Command({{"op", "set"}, {"name", "a.service"}, {"active", "inactive"}});
  ASSERT_TRUE(Eventually([&] { return ReportedWith("a.service", "stopped"); }, 20s)) << Log();
  EXPECT_TRUE(Sent("/zendrels/service").size() == 1u) << Log();
  StopPlugin(5s);
}

TEST_F(ServiceBusTest, WithoutTheMemberNoBusConnection) {
  StartBus();
  StartFake();
  StartSim();
  Launch(false, 1);
  WaitCycles(3);
  Command({{"op", "set"}, {"name", "b.service"}, {"active", "active"}});
  ASSERT_TRUE(Eventually([&] { return ReportedWith("b.service", "running"); }, 20s)) << Log();
  Command({{"op", "names"}});
  Command({{"op", "counts"}});
  // The stand-in's own connection is the bus's only client.
  EXPECT_NE(FakeLog().find("names 1\n"), std::string::npos) << FakeLog();
  EXPECT_NE(FakeLog().find("counts {}"), std::string::npos) << FakeLog();
  EXPECT_FALSE(LogHas("systemd's bus")) << Log();
  StopPlugin(5s);
}

// Any local user may address systemd's signals to the plugin: from a connection that does
// not own systemd's name they cost no call, no log line and next to no CPU, while the
// manager's own burst still costs one listing.
TEST_F(ServiceBusTest, SignalsFromAnotherConnectionAreDroppedUnread) {
  ASSERT_NO_FATAL_FAILURE(LaunchOnTheBus(60));
  const json before = Counts();
  const std::size_t lines = CountOf(Log(), "\n");
  const auto cpu = PluginCpu();
  const auto start = std::chrono::steady_clock::now();
  TestProcess spoof({"/usr/bin/python3", kBusData + "/spoof_signals.py", Address(),
                     std::to_string(proc_->pid()), "1000", "5"},
                    dir_);
  ASSERT_EQ(spoof.Wait(30s), 0) << spoof.Stderr();
  const auto wall = std::chrono::steady_clock::now() - start;
  const auto spent = PluginCpu() - cpu;
  EXPECT_NE(spoof.Stdout().find("sent 5000"), std::string::npos) << spoof.Stdout();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::cerr << "sanitizer run-times: " << spent.count() << " ms of CPU, not checked\n";
#else
  EXPECT_LT(spent * 20, wall) << spent.count() << " ms of CPU";
#endif

  // Had any been believed, its listing would be counted by now: the
  // plugin takes signals in order, and a change of the real owner's comes after them.
  Command({{"op", "set"}, {"name", "a.service"}, {"active", "inactive"}});
  ASSERT_TRUE(Eventually([&] { return ReportedWith("a.service", "stopped"); }, 20s)) << Log();
  json after = Counts();
  // The change's two signals are one burst, so one listing, unless a loaded machine
  // parts them; nothing else is asked of the manager.
  const int listings =
      after.value("ListUnitsByPatterns", 0) - before.value("ListUnitsByPatterns", 0);
  EXPECT_TRUE(listings == 1 || listings == 2) << after.dump();
  json want = before;
  want["ListUnitsByPatterns"] = after.value("ListUnitsByPatterns", 0);
  EXPECT_EQ(after, want);
  EXPECT_LT(CountOf(Log(), "\n"), lines + 20) << Log();
  EXPECT_EQ(LogCount("polling instead"), 0u) << Log();
  EXPECT_TRUE(Reported("x.service").empty());
  StopPlugin(5s);
}

// A listing of another shape is a failed listing: no service reads as gone, the snapshot
// file keeps what it holds, and tries of a bus that keeps answering so are one outage.
TEST_F(ServiceBusTest, ListingOfAnotherShapeIsAnOutageNotAnEmptyMachine) {
  ASSERT_NO_FATAL_FAILURE(LaunchOnTheBus(1));
  WaitCycles(2);
  const std::string snapshot = ReadWhole(P("service_snapshot.json"));
  ASSERT_NE(snapshot.find("c.service"), std::string::npos) << snapshot;
  Command({{"op", "mode"}, {"bad_listing", true}});
  const int listed = Counts().value("ListUnitsByPatterns", 0);
  Command({{"op", "touch"}, {"name", "a.service"}});
  ASSERT_TRUE(Eventually([&] { return LogHas("polling instead"); })) << Log();
  EXPECT_TRUE(LogHas("unit listing of signature \"a(si)\"")) << Log();
  // Two more tries of the bus, each refused alike, with polling cycles between them.
  ASSERT_TRUE(
      Eventually([&] { return Counts().value("ListUnitsByPatterns", 0) >= listed + 3; }, 30s))
      << Log();
  WaitCycles(2);

  EXPECT_EQ(ReadWhole(P("service_snapshot.json")), snapshot);
  EXPECT_TRUE(Sent("/zendrels/service").empty()) << Log();
  EXPECT_EQ(LogCount("polling instead"), 1u) << Log();
  EXPECT_EQ(LogCount("Service changes from systemd's bus as they happen"), 1u) << Log();
  StopPlugin(5s);
}

// A manager that lists once after every connection and then fails the same way keeps the
// watcher in one outage, however often it is taken up and lost again: one WARN, and one
// INFO besides the first take-up's.
TEST_F(ServiceBusTest, ABusLostSoonAfterEachTakeUpIsOneOutage) {
  ASSERT_NO_FATAL_FAILURE(LaunchOnTheBus(1));
  Command({{"op", "mode"}, {"bad_every", 2}});
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Taken up: subscribed, and its (odd, good) listing made.
    ASSERT_TRUE(Eventually(
        [&] {
          const json c = Counts();
          return c.value("Subscribe", 0) == round &&
                 c.value("ListUnitsByPatterns", 0) == 2 * round - 1;
        },
        30s))
        << Log();
    Command({{"op", "touch"}, {"name", "a.service"}});
    ASSERT_TRUE(
        Eventually([&] { return Counts().value("ListUnitsByPatterns", 0) == 2 * round; }, 30s))
        << Log();
  }
  EXPECT_EQ(LogCount("polling instead"), 1u) << Log();
  EXPECT_EQ(LogCount("Service changes from systemd's bus as they happen"), 2u) << Log();
  EXPECT_TRUE(Sent("/zendrels/service").empty()) << Log();
  StopPlugin(5s);
}

// systemd before 230 has no ListUnitsByPatterns, before 213 no ListUnitsFiltered either:
// the next older listing is used and kept, with no WARN and no Subscribe again.
TEST_F(ServiceBusTest, OlderManagersAreListedTheOlderWay) {
  struct Case {
    std::vector<std::string> unknown;
    std::string used;
    std::string stops;  // a running unit
  };
  for (const Case& c :
       {Case{{"ListUnitsByPatterns"}, "ListUnitsFiltered", "a.service"},
        Case{{"ListUnitsByPatterns", "ListUnitsFiltered"}, "ListUnits", "c.service"}}) {
    SCOPED_TRACE(c.used);
    if (bus_) {
      StopPlugin(5s);
      StopBus();
      fs::remove(P("service_snapshot.json"));
      fs::remove(P("plugin.log"));
      fs::remove(P("fake.log"));
    }
    StartBus();
    StartFake();
    Command({{"op", "mode"}, {"unknown", c.unknown}});
    sim_.reset();
    StartSim();
    Launch(true, 1);
    ASSERT_TRUE(Eventually([&] {
      return LogHas("Service changes from systemd's bus as they happen");
    })) << Log();

    Command({{"op", "set"}, {"name", c.stops}, {"active", "inactive"}});
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return Reported(c.stops).size() == 1; }, 20s)) << Log();
    // The settling (1 s) and at most 1.5 s more.
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 2500ms);
    EXPECT_EQ(Reported(c.stops).back().value("serviceStatus", ""), "stopped");
    // Six polling intervals: at the default ten seconds, a minute.
    WaitCycles(6);
    const json counts = Counts();
    EXPECT_EQ(counts.value("Subscribe", 0), 1) << counts.dump();
    for (const std::string& m : c.unknown) EXPECT_EQ(counts.value(m, 0), 1) << counts.dump();
    EXPECT_GE(counts.value(c.used, 0), 2) << counts.dump();
    EXPECT_EQ(LogCount("polling instead"), 0u) << Log();
    EXPECT_EQ(LogCount("Service changes from systemd's bus as they happen"), 1u) << Log();
    // The older listings give every kind of unit; only services become records.
    EXPECT_EQ(ReadWhole(P("service_snapshot.json")).find("dbus.socket"), std::string::npos);
    EXPECT_TRUE(Reported("dbus.socket").empty());
  }
  StopPlugin(5s);
}

// A manager that comes back as a new connection (its name taken over, or let go and taken
// again as at a restart or re-exec) is subscribed to and listed at once: what changed while
// it was away and what changes after are reported within the settling, and the connection
// that lost the name is no longer heard.
TEST_F(ServiceBusTest, ANewOwnerOfTheNameIsFollowedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(LaunchOnTheBus(60));
  // The new manager finds b running; nobody told the plugin.
  TestProcess set(
      [&] {
        auto argv = FakeArgv("-");
        argv.push_back(R"({"op": "set", "name": "b.service", "active": "active"})");
        return argv;
      }(),
      dir_);
  ASSERT_EQ(set.Wait(), 0) << set.Stderr();
  ASSERT_NO_FATAL_FAILURE(StartFake(true));
  const auto taken = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return ReportedWith("b.service", "running"); }, 20s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 2500ms);

  // A change of the new manager's once the plugin has taken it up (b's report says it has).
  Command({{"op", "set"}, {"name", "c.service"}, {"active", "inactive"}});
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return ReportedWith("c.service", "stopped"); }, 20s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 2500ms);

  // The old owner's signals are another connection's now.
  const json oldCounts = Counts(old_.get(), "fake.log");
  Command({{"op", "touch"}, {"name", "a.service"}}, old_.get(), "fake.log");
  Command({{"op", "set"}, {"name", "a.service"}, {"active", "inactive"}});
  ASSERT_TRUE(Eventually([&] { return ReportedWith("a.service", "stopped"); }, 20s)) << Log();
  EXPECT_EQ(Counts(old_.get(), "fake.log"), oldCounts);
  EXPECT_EQ(Counts().value("Subscribe", 0), 1);

  // A restart: the name is let go, and taken again by a new connection a moment later.
  old_->Signal(SIGTERM);  // waiting in the name's queue; its going changes no owner
  ASSERT_TRUE(old_->Wait(10s).has_value());
  fake_->Signal(SIGTERM);
  ASSERT_TRUE(fake_->Wait(10s).has_value());
  TestProcess setAgain(
      [&] {
        auto argv = FakeArgv("-");
        argv.push_back(R"({"op": "set", "name": "b.service", "active": "failed"})");
        return argv;
      }(),
      dir_);
  ASSERT_EQ(setAgain.Wait(), 0) << setAgain.Stderr();
  ASSERT_NO_FATAL_FAILURE(StartFake(true));
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return ReportedWith("b.service", "failed"); }, 20s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 2500ms);
  EXPECT_EQ(LogCount("polling instead"), 0u) << Log();
  StopPlugin(5s);
}

}  // namespace
}  // namespace zendrels::testing
