// The service watcher taking systemd's changes from the bus (serviceEventsRealtime): a
// private dbus-daemon with a stand-in for systemd's manager on it, the plugin pointed at
// it through DBUS_SYSTEM_BUS_ADDRESS. The stand-in also keeps the unit files and the
// stand-in systemctl's listing in step, so polling sees the same machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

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

  void StartFake() {
    // The log carries on across restarts, so an old "ready" must not count. On a second start
    // readies is 1, and the wait ends only at the second line.
    const std::size_t readies = CountOf(FakeLog(), "ready");
    fake_ = std::make_unique<TestProcess>(FakeArgv(Address()), dir_);
    ASSERT_TRUE(Eventually([&] { return CountOf(FakeLog(), "ready") > readies; }))
        << fake_->Stderr();
  }

  // The address is a parameter so that a test can pass "-" and append a command, which makes the
  // change without a bus. The other paths stay the same, so such a run works on the same state and
  // listing.
  std::vector<std::string> FakeArgv(const std::string& address) const {
    return {"/usr/bin/python3",
            kBusData + "/fake_systemd.py",
            address,
            P("state.json"),
            root_,
            P("bin/systemctl.out"),
            P("ctl"),
            P("fake.log")};
  }

  void StopBus() {
    fake_->Signal(SIGTERM);
    ASSERT_TRUE(fake_->Wait(10s).has_value());
    bus_->Signal(SIGTERM);
    ASSERT_TRUE(bus_->Wait(10s).has_value());
  }

  std::string FakeLog() const { return ReadWhole(P("fake.log")); }

  // Has the stand-in run one command, and waits until it is done.
  void Command(const json& cmd) {
    // Fixed width keeps one number from being found inside another: "done 1" would also match
    // "done 10", while "done 000001" does not match "done 000010".
    char name[32];
    std::snprintf(name, sizeof name, "%06d", ++seq_);
    std::ofstream(P("ctl/tmp")) << cmd.dump();
    fs::rename(P("ctl/tmp"), P(std::string("ctl/cmd-") + name + ".json"));
    // Sent only after the rename, so the command is in place when the signal arrives.
    fake_->Signal(SIGUSR1);
    ASSERT_TRUE(Eventually([&] {
      return FakeLog().find(std::string("done ") + name) != std::string::npos;
    })) << FakeLog()
        << fake_->Stderr();
  }

  // Without realtime the member is left out, not set to false, so the plugin's default is what
  // gets tested. The bus address is passed either way. The test's bin directory comes first on the
  // PATH, so its systemctl is found before a real one.
  void Launch(bool realtime, int pollingSec) {
    LaunchPlugin(R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
        "reloadConfig": "/zendrels/config/refresh"}, "agentPath": {"data": "/zendrels/data"},
        "logLevel": "DEBUG", )" +
                     std::string(realtime ? R"("serviceEventsRealtime": true, )" : "") +
                     R"("events": [{"name": "services", "type": "service",
        "pluginPaths": ["/zendrels/service"],
        "api": {"pollingIntervalInSec": )" +
                     std::to_string(pollingSec) + R"(, "thresholdServiceInSec": 1}}]})",
                 {"PATH=" + P("bin") + ":/usr/bin:/bin", "ZENDRELS_MACHINE_ROOT=" + root_,
                  "DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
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
  std::unique_ptr<TestProcess> bus_, fake_;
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
  auto listings = [&] {
    Command({{"op", "counts"}});
    const std::string log = FakeLog();
    // Each call adds a line, so the last one is taken. "counts " is 7 characters long: for "counts
    // {}" at 100 the newline is at 109, and substr(107, 2) gives "{}". A method not called is
    // absent there and counts as 0.
    const std::size_t at = log.rfind("counts ");
    const json counts = json::parse(log.substr(at + 7, log.find('\n', at) - at - 7));
    return counts.value("ListUnitsByPatterns", 0);
  };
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
  // The same inode means that no new file was put in its place.
  EXPECT_EQ(after.st_ino, before.st_ino);

  fs::remove(snapshot);
  EXPECT_TRUE(Eventually([&] { return ReadWhole(snapshot) == full; })) << Log();
  Command({{"op", "set"}, {"name", "a.service"}, {"active", "inactive"}});
  ASSERT_TRUE(Eventually([&] { return ReportedWith("a.service", "stopped"); }, 20s)) << Log();
  // Counts messages, not records: restoring the deleted snapshot sent nothing, and the one change
  // sent one message.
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

}  // namespace
}  // namespace zendrels::testing
