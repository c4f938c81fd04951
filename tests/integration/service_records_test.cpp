// The service records as the agent gets them, whatever the plugin reads systemd by: the
// same unit tree polled through the stand-in systemctl and taken from the stand-in manager
// on a private bus gives the same records; instances that leave the listing leave the
// snapshot; a unit file of absurd size costs neither memory nor time.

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
#include <sstream>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kRecordsBusData =
    std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bus";

// The unit files of the tree both ways read, beside the stand-in's own: every rule that
// decides a record's members from the files.
const std::vector<std::pair<std::string, std::string>> kTrickyTree = {
    {"etc/systemd/system/multi.service",
     "[Service]\nType=oneshot\nExecStart=/bin/first %n\nExecStart=/bin/second\n"},
    {"etc/systemd/system/multi.service.d/reset.conf",
     "[Service]\nExecStart=\nExecStart=-/bin/sh -c \\\n  \"exec sleep "
     "%p\"\nExecStart=/bin/later\n"},
    {"etc/systemd/system/tmpl@.service",
     "[Service]\nExecStart=/usr/bin/tmpl --unit=%n --fs=%f '%I x'\nUser=%i\n"},
    {"run/systemd/transient/run-r1.service", "[Service]\nExecStart=/usr/bin/true\n"},
};

class ServiceRecordsTest : public PluginFixture {
 protected:
  void MakeMachine() {
    root_ = P("machine");
    fs::create_directories(root_ + "/run/systemd/system");
    fs::create_directories(root_ + "/lib/systemd/system");
    fs::create_directories(P("bin"));
    fs::copy_file(std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bin/systemctl",
                  P("bin/systemctl"));
  }

  void WriteFile(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    std::ofstream(root_ + "/" + path) << text;
  }

  // The stand-in systemctl's listing, replaced whole so that no cycle sees half of it.
  void List(const std::vector<std::string>& units) const {
    std::string text;
    for (const std::string& u : units) text += "  " + u + " loaded active running Unit\n";
    std::ofstream(P("bin/systemctl.out.tmp")) << text;
    fs::rename(P("bin/systemctl.out.tmp"), P("bin/systemctl.out"));
  }

  std::string Config(bool realtime, int pollingSec) const {
    return R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
        "reloadConfig": "/zendrels/config/refresh"}, "agentPath": {"data": "/zendrels/data"},
        "logLevel": "DEBUG", "hostRoot": ")" +
           root_ + R"(", )" + std::string(realtime ? R"("serviceEventsRealtime": true, )" : "") +
           R"("events": [{"name": "services", "type": "service",
        "pluginPaths": ["/zendrels/service"],
        "api": {"pollingIntervalInSec": )" +
           std::to_string(pollingSec) + R"(, "thresholdServiceInSec": 1}}]})";
  }

  void Launch(bool realtime, int pollingSec) {
    LaunchPlugin(Config(realtime, pollingSec),
                 {"PATH=" + P("bin") + ":/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + Address()});
  }

  // Writes the configuration anew and has the plugin load it.
  void Reload(bool realtime, int pollingSec) {
    std::ofstream(P("cfg.json")) << Config(realtime, pollingSec);
    const std::string post =
        "POST /zendrels/config/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    ASSERT_NE(Exchange(post, false).find("RELOADED"), std::string::npos) << Log();
  }

  std::string Address() const { return "unix:path=" + P("bus.sock"); }
  std::string Snapshot() const { return ReadWhole(P("service_snapshot.json")); }
  std::size_t Cycles() const { return LogCount("Received event in default"); }
  void WaitCycles(std::size_t n, std::chrono::milliseconds budget = 30s) {
    const std::size_t start = Cycles();
    ASSERT_TRUE(Eventually([&] { return Cycles() >= start + n; }, budget)) << Log();
  }

  // Every record reported so far, by service, in order.
  std::map<std::string, std::vector<json>> Reported() const {
    std::map<std::string, std::vector<json>> out;
    for (const auto& ev : Sent("/zendrels/service")) {
      const json body = json::parse(ev.taskBody, nullptr, false);
      if (!body.is_object() || !body["services"].is_array()) continue;
      for (const json& svc : body["services"]) out[svc.value("serviceName", "")].push_back(svc);
    }
    return out;
  }

  std::size_t RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(proc_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

  std::string root_;
};

class ServiceRecordsBusTest : public ServiceRecordsTest {
 protected:
  void SetUp() override {
    ServiceRecordsTest::SetUp();
    if (!fs::exists("/usr/bin/dbus-daemon") ||
        std::system("/usr/bin/python3 -c 'import dbus, dbus.mainloop.glib, gi' >/dev/null 2>&1") !=
            0) {
      GTEST_SKIP() << "dbus-daemon or python3-dbus/python3-gi missing (scripts/install-deps)";
    }
  }

  void StartBusAndManager(const json& units) {
    fs::create_directories(P("ctl"));
    std::ofstream(P("state.json")) << units.dump();
    bus_ = std::make_unique<TestProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon",
                                 "--config-file=" + kRecordsBusData + "/bus.conf",
                                 "--address=" + Address(), "--nofork", "--nopidfile"},
        dir_);
    ASSERT_TRUE(Eventually([&] { return UnixSocketListening(P("bus.sock")); })) << bus_->Stderr();
    manager_ = std::make_unique<TestProcess>(
        std::vector<std::string>{"/usr/bin/python3", kRecordsBusData + "/fake_systemd.py",
                                 Address(), P("state.json"), root_, P("bin/systemctl.out"),
                                 P("ctl"), P("fake.log")},
        dir_);
    ASSERT_TRUE(Eventually([&] {
      return ReadWhole(P("fake.log")).find("ready") != std::string::npos;
    })) << manager_->Stderr();
  }

  void TearDown() override {
    proc_.reset();
    manager_.reset();
    bus_.reset();
    ServiceRecordsTest::TearDown();
  }

  std::unique_ptr<TestProcess> bus_, manager_;
};

// One machine, read by a plugin polling and then by one on the bus without a snapshot
// file: the same bytes in the snapshot file, and nothing reported, neither at the start
// on the bus nor when a reload switches the running plugin from one way to the other.
TEST_F(ServiceRecordsBusTest, PollingAndTheBusMakeTheSameRecords) {
  MakeMachine();
  for (const auto& [path, text] : kTrickyTree) WriteFile(path, text);
  // A link in /etc that leads nowhere: systemd finds no file, whatever /lib holds.
  fs::create_symlink("/nowhere/dangling.service", root_ + "/etc/systemd/system/dangling.service");
  ASSERT_NO_FATAL_FAILURE(StartBusAndManager({
      {"a.service", {{"active", "active"}, {"exec", {"/usr/bin/a", "two words"}}, {"user", "al"}}},
      {"b.service", {{"active", "inactive"}, {"type", "forking"}, {"exec", {"/usr/bin/b"}}}},
      {"multi.service", {{"active", "active"}}},
      {"dangling.service", {{"active", "inactive"}, {"exec", {"/usr/bin/lib-file"}}}},
      {"tmpl@dev-sda1.service", {{"active", "active"}, {"unitFile", false}}},
      {"run-r1.service", {{"active", "active"}, {"unitFile", false}}},
  }));
  StartSim();

  Launch(false, 1);
  WaitCycles(2);
  const std::string polled = Snapshot();
  // The records as systemd runs the units.
  const json snap = json::parse(polled);
  auto record = [&](const std::string& name) {
    for (const json& r : snap) {
      if (r.value("serviceName", "") == name) return r;
    }
    return json();
  };
  EXPECT_EQ(record("multi.service").value("executablePath", ""),
            "/bin/sh -c    \"exec sleep multi\"")
      << polled;
  EXPECT_EQ(record("tmpl@dev-sda1.service").value("executablePath", ""),
            "/usr/bin/tmpl --unit=tmpl@dev-sda1.service --fs=/dev/sda1 'dev/sda1 x'")
      << polled;
  EXPECT_EQ(record("tmpl@dev-sda1.service").value("logOnAs", ""), "dev-sda1") << polled;
  EXPECT_FALSE(record("dangling.service").contains("executablePath")) << polled;
  EXPECT_FALSE(record("dangling.service").contains("startupType")) << polled;
  EXPECT_EQ(record("a.service").value("executablePath", ""), "/usr/bin/a \"two words\"") << polled;
  StopPlugin(5s);
  ASSERT_TRUE(Sent("/zendrels/service").empty()) << Log();

  fs::remove(P("service_snapshot.json"));
  fs::remove(P("plugin.log"));
  Launch(true, 1);
  ASSERT_TRUE(Eventually([&] {
    return LogHas("Service changes from systemd's bus as they happen");
  })) << Log();
  // Past the settle time, with cycles that took the bus's listing.
  WaitCycles(4);
  EXPECT_EQ(Snapshot(), polled);

  Reload(false, 1);
  WaitCycles(3);
  Reload(true, 1);
  ASSERT_TRUE(Eventually([&] {
    return LogCount("Service changes from systemd's bus as they happen") >= 2;
  })) << Log();
  WaitCycles(4);
  EXPECT_EQ(Snapshot(), polled);
  EXPECT_TRUE(Sent("/zendrels/service").empty()) << Log();
  EXPECT_EQ(LogCount("polling instead"), 0u) << Log();
  StopPlugin(5s);
}

// Instances of a template come and go with their listing: each one that leaves is
// reported removed once, and the snapshot file ends as it was before them.
TEST_F(ServiceRecordsTest, TemplateInstancesLeaveWithTheirListing) {
  MakeMachine();
  WriteFile("lib/systemd/system/base.service", "[Service]\nExecStart=/usr/bin/base\n");
  WriteFile("lib/systemd/system/conn@.service", "[Service]\nExecStart=/usr/bin/conn %i\n");
  List({"base.service"});
  StartSim();
  Launch(false, 1);
  WaitCycles(2);
  const std::string before = Snapshot();
  ASSERT_NE(before.find("base.service"), std::string::npos) << before;

  constexpr int kInstances = 50;
  std::vector<std::string> listed = {"base.service"};
  for (int i = 0; i < kInstances; ++i) listed.push_back("conn@" + std::to_string(i) + ".service");
  List(listed);
  ASSERT_TRUE(Eventually([&] { return Reported().size() == kInstances; }, 30s)) << Log();
  List({"base.service"});
  auto deletes = [&] {
    std::size_t n = 0;
    for (const auto& [name, records] : Reported()) {
      for (const json& r : records) n += r.value("serviceStatus", "") == "DELETE";
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return deletes() == kInstances; }, 30s)) << Log();
  EXPECT_TRUE(Eventually([&] { return Snapshot() == before; })) << Snapshot();
  WaitCycles(3);
  const auto reported = Reported();
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(kInstances));
  for (const auto& [name, records] : reported) {
    ASSERT_EQ(records.size(), 2u) << name;
    EXPECT_EQ(records[0].value("serviceStatus", ""), "running") << name;
    EXPECT_EQ(records[1].value("serviceStatus", ""), "DELETE") << name;
    EXPECT_EQ(records[1].value("executablePath", ""), records[0].value("executablePath", ""));
  }
  StopPlugin(5s);
}

// A unit file of 1 GiB, sparse, so that the test costs nothing: not read, named in the log
// once, and the plugin goes on as before.
TEST_F(ServiceRecordsTest, HugeUnitFileIsNotRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory alone is tens of MiB; a file read whole is a GiB.
  constexpr std::size_t kRssBoundKiB = 256u * 1024;
#else
  constexpr std::size_t kRssBoundKiB = 20u * 1024;
#endif
  MakeMachine();
  WriteFile("lib/systemd/system/base.service", "[Service]\nExecStart=/usr/bin/base\n");
  WriteFile("etc/systemd/system/huge.service", "[Service]\nExecStart=/usr/bin/huge\n");
  fs::resize_file(root_ + "/etc/systemd/system/huge.service", std::uintmax_t{1} << 30);
  List({"base.service", "huge.service"});
  StartSim();
  Launch(false, 1);
  WaitCycles(1);
  // Cycles keep their one-second interval: five of them take well under ten seconds.
  WaitCycles(5, 10s);
  EXPECT_LT(RssKiB(), kRssBoundKiB) << "KiB";
  EXPECT_EQ(LogCount("is larger than"), 1u) << Log();
  const std::string snap = Snapshot();
  EXPECT_NE(snap.find(R"("executablePath":"/usr/bin/base")"), std::string::npos) << snap;
  EXPECT_EQ(snap.find("/usr/bin/huge"), std::string::npos) << snap;
  // A reload starts the watcher again, which names the file again and keeps its pace.
  Reload(false, 1);
  ASSERT_TRUE(Eventually([&] { return LogCount("is larger than") == 2; })) << Log();
  WaitCycles(5, 10s);
  EXPECT_LT(RssKiB(), kRssBoundKiB) << "KiB";
  StopPlugin(2s);
}

}  // namespace
}  // namespace zendrels::testing
