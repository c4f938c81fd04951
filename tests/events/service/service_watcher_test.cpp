#include "events/service/service_watcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/base/unique_fd.h"
#include "common/json/json.h"
#include "events/service/snapshot_files.h"
#include "support/eventually.h"
#include "test_support.h"

namespace zendrels::events::service {
namespace {

using namespace testing;
using zendrels::testing::Eventually;

// Builds a record with just the name, display name and status set. "cron.service" gets the display
// name "cron"; a name without the suffix is kept whole, because find then returns npos and substr
// runs to the end.
Service Svc(const std::string& name, const std::string& status) {
  Service s;
  s.Name = name;
  s.DisplayName = name.substr(0, name.find(".service"));
  s.ServiceStatus = status;
  return s;
}

// Wall-clock counterpart of SteadyAt. Collection takes both times: the steady one decides what is
// due, and the wall one only stamps the result.
Time At(int seconds) {
  return Plus(StartTime(), std::chrono::seconds(seconds));
}

// The steady clock `seconds` after the start.
SteadyTime SteadyAt(int seconds) {
  return SteadyStart() + std::chrono::seconds(seconds);
}

// Reduces records to "name:status" and sorts them, so expectations do not depend on the order in
// which changes are found.
std::vector<std::string> Names(const std::vector<Service>& services) {
  std::vector<std::string> names;
  for (const Service& s : services) names.push_back(s.Name + ":" + s.ServiceStatus);
  std::sort(names.begin(), names.end());
  return names;
}

// The map of new services outlives a single test, so it is emptied on both sides. A name left over
// from one test would otherwise show up in the next one's expectations.
class ChangeDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog();
    newServiceMap().Clear();
  }
  void TearDown() override { newServiceMap().Clear(); }

  std::shared_ptr<LogCapture> log_;
};

TEST_F(ChangeDetectionTest, SettingsAndFallbacks) {
  struct Case {
    std::int64_t p, t, f;
    std::int64_t want_p, want_t, want_f;
  };
  const Case cases[] = {{0, -1, 0, 10, 30, 2}, {-5, 0, -2, 10, 30, 2}, {3, 7, 4, 3, 7, 4}};
  for (const Case& c : cases) {
    config::Event ev;
    ev.API.PollingIntervalInSec = c.p;
    ev.API.ThresholdServiceInSec = c.t;
    ev.API.ThresholdFreqServiceInMultiples = c.f;
    ev.API.DiscardServices = {"cron.Service", "x"};
    config::Config cfg;
    cfg.ServiceLimit = 5;
    cfg.PerformPluginSync = true;
    const WatcherSettings ws = ResolveSettings(ev, &cfg);
    EXPECT_EQ(ws.pollingSec, c.want_p);
    EXPECT_EQ(ws.thresholdSec, c.want_t);
    EXPECT_EQ(ws.frequencyMultiple, c.want_f);
    EXPECT_EQ(ws.serviceLimit, 5);
    EXPECT_TRUE(ws.assetBaseline);
    EXPECT_EQ(ws.discard, (DiscardSet{"CRON.SERVICE", "X"}));
  }
}

TEST_F(ChangeDetectionTest, DiffAgainstBaseline) {
  ServiceSnapshot baseline = {{"a.service", Svc("a.service", "running")},
                              {"b.service", Svc("b.service", "running")},
                              {"c.service", Svc("c.service", "running")}};
  Service a_exec = Svc("a.service", "running");
  a_exec.ExecutablePath = "/bin/a";  // any member counts, not only the status
  const ServiceSnapshot current = {{"a.service", a_exec},
                                   {"b.service", Svc("b.service", "stopped")},
                                   {"d.service", Svc("d.service", "running")}};

  // Four outcomes in one diff: a.service differs in its path, b.service in its status, c.service
  // is only in the baseline and comes out with the status DELETE, and d.service is only in the
  // current snapshot.
  std::vector<Service> changes = diffServiceSnapShot("t", baseline, current);
  EXPECT_EQ(Names(changes), (std::vector<std::string>{"a.service:running", "b.service:stopped",
                                                      "c.service:DELETE", "d.service:running"}));
  // The diff also moves the caller's baseline forward to the current snapshot. That is why the
  // same call repeated below finds nothing, and why each change is returned by one diff only.
  EXPECT_EQ(baseline, current);
  EXPECT_EQ(newServiceMap().Names(), (std::vector<std::string>{"d.service"}));
  EXPECT_NE(log_->Text().find("New Service added : {d.service d"), std::string::npos)
      << log_->Text();

  EXPECT_TRUE(diffServiceSnapShot("t", baseline, current).empty());

  // Keys out of step with their records' names (a snapshot file edited by hand): a record
  // is matched by its name, and a name counts as there when it is a key.
  ServiceSnapshot rekeyedBaseline = baseline;
  const ServiceSnapshot rekeyed = {{"0", a_exec},
                                   {"b.service", Svc("b.service", "stopped")},
                                   {"zz", Svc("d.service", "running")}};
  // The baseline now equals current. The records under "0" and "zz" match it by their names, so
  // they are not changes. But a.service and d.service are not keys of the rekeyed snapshot, so
  // both count as removed.
  EXPECT_EQ(Names(diffServiceSnapShot("t", rekeyedBaseline, rekeyed)),
            (std::vector<std::string>{"a.service:DELETE", "d.service:DELETE"}));
  ServiceSnapshot oddBaseline = {{"0", Svc("d.service", "running")}, {"b.service", a_exec}};
  // The reverse case: a.service and d.service are not keys of the baseline, so they count as
  // added, and b.service is a key whose record differs. Nothing is removed, since the names held
  // in the baseline records, d.service and a.service, are both keys of current.
  EXPECT_EQ(
      Names(diffServiceSnapShot("t", oddBaseline, current)),
      (std::vector<std::string>{"a.service:running", "b.service:stopped", "d.service:running"}));
}

TEST_F(ChangeDetectionTest, SettleRules) {
  // Each step: the seconds since start at which a change of s.service is recorded (or
  // -1 for none), then the seconds at which due changes are collected, and the statuses
  // sent then. T = 30, F = 2.
  struct Step {
    int change_at;
    const char* status;
    int collect_at;
    std::vector<std::string> sent;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one change settles after T",
       {{0, "stopped", 29, {}}, {-1, "", 30, {"s.service:stopped"}}, {-1, "", 100, {}}}},
      {"whole seconds: 29.999 is not yet 30",
       {{0, "stopped", 29, {}}, {-1, "", 30, {"s.service:stopped"}}}},
      {"a service that keeps changing is sent after T x F",
       {{0, "stopped", 10, {}},
        {20, "running", 40, {}},
        {40, "stopped", 59, {}},
        {50, "running", 60, {"s.service:running"}},
        {70, "stopped", 90, {}},
        {100, "failed", 130, {"s.service:failed"}}}},
      {"back where it was last reported: nothing",
       {{0, "stopped", 30, {"s.service:stopped"}},
        {40, "running", 50, {}},
        {60, "stopped", 90, {}},
        {-1, "", 200, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingChangeMap pending;
    for (const Step& step : c.steps) {
      if (step.change_at >= 0) {
        updateServiceAssetData(pending, {Svc("s.service", step.status)}, SteadyAt(step.change_at));
      }
      AssetCollection coll = createServiceAssetData(pending, 30, 2, {}, "t", 0,
                                                    SteadyAt(step.collect_at), At(step.collect_at));
      EXPECT_EQ(Names(coll.Services), step.sent) << "collected at " << step.collect_at;
      EXPECT_EQ(coll.CreateTimeUTC, At(step.collect_at));
      EXPECT_EQ(coll.CreatedBy, "/agent/plugin/zendrels");
    }
  }
  EXPECT_NE(log_->Text().find("Asset Service data is same, hence not considering"),
            std::string::npos);

  // fractions: 29.999 seconds are 29 whole seconds
  PendingChangeMap pending;
  updateServiceAssetData(pending, {Svc("s.service", "stopped")}, SteadyAt(0));
  EXPECT_TRUE(createServiceAssetData(pending, 30, 2, {}, "t", 0, SteadyAt(29) + 999ms, At(29))
                  .Services.empty());
  EXPECT_EQ(
      createServiceAssetData(pending, 30, 2, {}, "t", 0, SteadyAt(30), At(30)).Services.size(), 1u);
}

TEST_F(ChangeDetectionTest, NeverReportedServiceThatFlapsIsSent) {
  PendingChangeMap pending;
  updateServiceAssetData(pending, {Svc("s.service", "stopped")}, SteadyAt(0));
  updateServiceAssetData(pending, {Svc("s.service", "running")}, SteadyAt(10));
  AssetCollection coll = createServiceAssetData(pending, 30, 2, {}, "t", 0, SteadyAt(40), At(40));
  EXPECT_EQ(Names(coll.Services), (std::vector<std::string>{"s.service:running"}));
}

TEST_F(ChangeDetectionTest, ServiceLimitMakesSingleChangesDueAtOnce) {
  for (std::int64_t limit : {0, 5, 7}) {
    SCOPED_TRACE(limit);
    newServiceMap().Clear();
    ServiceSnapshot baseline;
    ServiceSnapshot current;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "n" + std::to_string(i) + ".service";
      current[name] = Svc(name, "running");
    }
    PendingChangeMap pending;
    // n0 changed twice before the new ones came: the rule does not cover it
    updateServiceAssetData(pending, {Svc("n0.service", "stopped")}, SteadyAt(0));
    updateServiceAssetData(pending, diffServiceSnapShot("t", baseline, current), SteadyAt(5));
    AssetCollection coll =
        createServiceAssetData(pending, 30, 2, {}, "t", limit, SteadyAt(5), At(5));
    EXPECT_EQ(coll.Services.size(), limit == 5 ? 5u : 0u);
  }
}

TEST_F(ChangeDetectionTest, DiscardedServicesAreConsumedSilently) {
  const DiscardSet discard = {"CRON.SERVICE", "CRON"};
  ServiceSnapshot baseline;
  const ServiceSnapshot current = {{"cron.service", Svc("cron.service", "running")},
                                   {"ssh.service", Svc("ssh.service", "running")}};
  PendingChangeMap pending;
  updateServiceAssetData(pending, diffServiceSnapShot("t", baseline, current), SteadyAt(0));
  removeDiscardServicesFromNewServiceMap(discard, "t");
  EXPECT_EQ(newServiceMap().Names(), (std::vector<std::string>{"ssh.service"}));
  EXPECT_NE(log_->Text().find(
                "Removing discarded service from newMapService, svc.DisplayName=cron.service"),
            std::string::npos);

  AssetCollection coll =
      createServiceAssetData(pending, 30, 2, discard, "t", 0, SteadyAt(30), At(30));
  EXPECT_EQ(Names(coll.Services), (std::vector<std::string>{"ssh.service:running"}));
  EXPECT_EQ(pending.at("cron.service").firstTimeReport, SteadyTime{});
  EXPECT_EQ(pending.at("cron.service").lastServiceData, Svc("cron.service", "running"));
}

// Pins the exact wire form, including the order of members. The unset path, startup type and logon
// of a service are left out, while the collection's own unset strings are written as "" and its
// unset lists as null. Trailing zeros of a fraction are dropped, so 120 ms prints as .12.
TEST_F(ChangeDetectionTest, AssetCollectionJson) {
  AssetCollection coll;
  coll.CreateTimeUTC = Plus(At(0), 120ms);
  coll.CreatedBy = "/agent/plugin/zendrels";
  coll.Services = {Svc("a.service", "DELETE")};
  EXPECT_EQ(
      json::Marshal(coll),
      R"({"createTimeUTC":"2024-01-02T03:04:05.12Z","agentInstalledUTC":"0001-01-01T00:00:00Z",)"
      R"("createdBy":"/agent/plugin/zendrels","friendlyName":"","rolesFeatures":null,)"
      R"("services":[{"serviceName":"a.service","displayName":"a","isNewService":false,)"
      R"("serviceStatus":"DELETE","stopEnableAction":false,"delayedAutoStart":false,)"
      R"("win32ExitCode":0,"serviceSpecificExitCode":0,"winServiceType":0}],)"
      R"("gatewayStatus":"","virtualType":"","references":null})");
}

// ---------------------------------------------------------------------------------------
// The watcher task, on a fake machine with a clock the test drives.

class WatcherTest : public ::testing::Test {
 protected:
  // Lays out the fake machine before any watcher exists: a root with unit files, a directory with
  // the listing program, and one for the plugin's configuration and snapshot.
  void SetUp() override {
    log_ = CaptureLog();
    newServiceMap().Clear();
    dir_.Mkdir("root/run/systemd/system");
    // Only a.service has a unit file. Tests rely on this: taking b.service out of the listing
    // makes it removed, while taking out a.service makes it merely stopped.
    dir_.Write("root/etc/systemd/system/a.service", "[Service]\nExecStart=/usr/bin/a\nUser=svc\n");
    dir_.Mkdir("bin");
    fs::copy_file(kTestdata + "/bin/systemctl", dir_.Path("bin/systemctl"));
    dir_.Mkdir("zendrels");
    SetUnits({{"a.service", "active"}, {"b.service", "active"}});
    cfg_ = std::make_shared<config::Config>();
    event_.Name = "services";
    event_.Type = "service";
  }
  void TearDown() override {
    Stop();
    newServiceMap().Clear();
  }

  // Replaces the listing as a whole, so a unit left out of `units` has disappeared from the
  // machine. The footer's count is fixed at 2, also when a test lists one or three units.
  void SetUnits(const std::vector<std::pair<std::string, std::string>>& units) {
    std::string out = "  UNIT LOAD ACTIVE SUB DESCRIPTION\n";
    for (const auto& [name, state] : units) out += "  " + name + " loaded " + state + " x y\n";
    out += "\n2 loaded units listed.\n";
    dir_.Write("bin/systemctl.out", out);
  }

  Settings MakeSettings() {
    Settings s = FixtureSettings(dir_.Path("root"), dir_.Path("bin"),
                                 dir_.Path("zendrels/zendrels_agent_plugin_cfg.json"), clock_);
    s.busAddress = bus_address_;
    return s;
  }

  // Starts the watcher and waits until it sleeps before its first cycle.
  void Start(const std::string& tag = "11111111-2222-4333-8444-555555555555") {
    args_ = std::make_unique<WatchArgs>(WatchArgs{stop_.get_token(), out_, wg_, event_, cfg_, tag});
    std::promise<void> done;
    returned_ = done.get_future();
    task_ = std::jthread([this, s = MakeSettings(), done = std::move(done)]() mutable {
      ListenSVCEvents(*args_, std::move(s));
      done.set_value();
    });
    ASSERT_TRUE(clock_->Idle()) << log_->Text();
  }

  void Stop() {
    if (!task_.joinable()) return;
    stop_.request_stop();
    EXPECT_EQ(returned_.wait_for(20s), std::future_status::ready) << "watcher did not return";
    task_.join();
  }

  // Lets the watcher run `cycles` cycles; false if it got stuck (in a put).
  bool Cycles(int cycles) { return clock_->Run(cycles); }

  // Waits in real time, not on the fake clock. A failed take is recorded and yields an empty
  // event, so the test carries on instead of reading an empty optional.
  EventMetadata Take() {
    TakeResult<EventMetadata> got = out_.TakeFor(20s);
    EXPECT_EQ(got.status, ChanStatus::kOk) << log_->Text();
    return got.value.value_or(EventMetadata{});
  }

  json::Value Services(const EventMetadata& md) {
    auto parsed = json::ParseAll(md.EventDataBytes);
    EXPECT_TRUE(parsed.ok()) << md.EventDataBytes;
    return parsed.value["services"];
  }

  ScratchDir dir_;
  std::string bus_address_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<config::Config> cfg_;
  config::Event event_;
  EventChannel out_{0};
  WaitGroup wg_;
  std::stop_source stop_;
  std::unique_ptr<WatchArgs> args_;
  std::future<void> returned_;
  std::jthread task_;
};

TEST_F(WatcherTest, StoppedServiceReportedOnceAfterSettling) {
  Start();
  EXPECT_EQ(clock_->LastSleep(), std::chrono::steady_clock::duration{});  // nothing slept yet
  SetUnits({{"a.service", "inactive"}, {"b.service", "active"}});
  ASSERT_TRUE(Cycles(3)) << "sent before the settle time";  // seen at 10 s, 20 s, 30 s
  EXPECT_EQ(clock_->LastSleep(), std::chrono::steady_clock::duration{10s});
  clock_->Allow(1);  // 40 s: 30 seconds after the change was seen

  const EventMetadata md = Take();
  EXPECT_EQ(md.EventType, "assetService");
  EXPECT_EQ(md.TxnID, "11111111-2222-4333-8444-555555555555");
  // The event is stamped 03:04:45, 40 seconds after the start at 03:04:05. The path, startup type
  // and logon come from the unit file, as the listing has none of them.
  EXPECT_EQ(md.EventDataBytes,
            R"({"createTimeUTC":"2024-01-02T03:04:45Z","agentInstalledUTC":"0001-01-01T00:00:00Z",)"
            R"("createdBy":"/agent/plugin/zendrels","friendlyName":"","rolesFeatures":null,)"
            R"("services":[{"serviceName":"a.service","displayName":"a",)"
            R"("executablePath":"/usr/bin/a","startupType":"simple","isNewService":false,)"
            R"("serviceStatus":"stopped","logOnAs":"svc","stopEnableAction":false,)"
            R"("delayedAutoStart":false,"win32ExitCode":0,"serviceSpecificExitCode":0,)"
            R"("winServiceType":0}],"gatewayStatus":"","virtualType":"","references":null})");
  // Ten cycles are 100 seconds, well past the settle time of 30 and the 60 of T x F, so a repeated
  // report would have become due and blocked the watcher.
  ASSERT_TRUE(Cycles(10)) << "reported twice";

  // started and stopped again within the settle time: where it was last reported
  SetUnits({{"a.service", "active"}, {"b.service", "active"}});
  ASSERT_TRUE(Cycles(1));
  SetUnits({{"a.service", "inactive"}, {"b.service", "active"}});
  ASSERT_TRUE(Cycles(10)) << "a flap back to the reported state was sent";
  EXPECT_NE(log_->Text().find("Asset Service data is same, hence not considering"),
            std::string::npos);

  // the next real change goes out under a new transaction id
  SetUnits({{"a.service", "failed"}, {"b.service", "active"}});
  // The change is seen in the first of these cycles and is 30 seconds old in the fourth, which
  // puts the event.
  clock_->Allow(4);
  const EventMetadata next = Take();
  // The tag given to Start serves as the transaction id of the first event only; later events get
  // a fresh one of 36 characters, the length of a UUID in text form.
  EXPECT_NE(next.TxnID, md.TxnID);
  EXPECT_EQ(next.TxnID.size(), 36u);
  EXPECT_EQ(Services(next)[0]["serviceStatus"], "failed");
  // Waits for the watcher to finish the cycle that sent the event and sleep again, so that the
  // stop meets it at a known point.
  ASSERT_TRUE(clock_->Idle());

  Stop();
  EXPECT_NE(log_->Text().find("Main context closed. Evnt {services"), std::string::npos);
  EXPECT_NE(log_->Text().find("Closing listener for service Listener : {services"),
            std::string::npos);
}

TEST_F(WatcherTest, NewRemovedAndDiscardedServices) {
  event_.API.DiscardServices = {"NOISY.SERVICE"};
  Start();
  SetUnits({{"a.service", "active"}, {"new.service", "active"}, {"noisy.service", "active"}});
  ASSERT_TRUE(Cycles(3));
  // The discarded name is already gone from the map, while new.service stays there until its
  // change is sent. The map is what marks the record as new, so its name must not be dropped
  // earlier; after the event it is empty.
  EXPECT_EQ(newServiceMap().Names(), (std::vector<std::string>{"new.service"}));
  clock_->Allow(1);
  const json::Value services = Services(Take());
  ASSERT_EQ(services.size(), 2u) << services.dump();
  std::map<std::string, json::Value> by_name;
  for (const auto& s : services) by_name[s["serviceName"]] = s;
  EXPECT_EQ(by_name["new.service"]["isNewService"], true);
  EXPECT_EQ(by_name["new.service"]["serviceStatus"], "running");
  EXPECT_EQ(by_name["b.service"]["serviceStatus"], "DELETE");
  EXPECT_EQ(by_name["b.service"]["isNewService"], false);
  EXPECT_TRUE(newServiceMap().Names().empty());
  ASSERT_TRUE(Cycles(10));
}

// systemd unloads a stopped unit that nothing refers to, and it leaves the listing; its
// unit file is still there, so the service is stopped, not removed. Only once the file is
// gone too is it removed.
TEST_F(WatcherTest, UnlistedServiceWithUnitFileIsStoppedNotDeleted) {
  Start();
  SetUnits({{"b.service", "active"}});  // a.service leaves the listing; its file stays
  ASSERT_TRUE(Cycles(3));
  clock_->Allow(1);
  json::Value services = Services(Take());
  ASSERT_EQ(services.size(), 1u) << services.dump();
  EXPECT_EQ(services[0]["serviceName"], "a.service");
  EXPECT_EQ(services[0]["serviceStatus"], "stopped");
  EXPECT_EQ(services[0]["executablePath"], "/usr/bin/a");
  EXPECT_EQ(services[0]["logOnAs"], "svc");
  ASSERT_TRUE(Cycles(10)) << "reported again while it stays unlisted";

  // started again: a change of state, not a new service
  SetUnits({{"a.service", "active"}, {"b.service", "active"}});
  ASSERT_TRUE(Cycles(3));
  clock_->Allow(1);
  services = Services(Take());
  ASSERT_EQ(services.size(), 1u) << services.dump();
  EXPECT_EQ(services[0]["serviceStatus"], "running");
  EXPECT_EQ(services[0]["isNewService"], false);

  // unlisted with its unit file gone: removed
  SetUnits({{"b.service", "active"}});
  // The unit file goes before the next cycle is allowed, so the watcher sees both the listing and
  // the file gone in the same cycle and never passes through the stopped state.
  fs::remove(dir_.Path("root/etc/systemd/system/a.service"));
  ASSERT_TRUE(Cycles(3));
  clock_->Allow(1);
  services = Services(Take());
  ASSERT_EQ(services.size(), 1u) << services.dump();
  EXPECT_EQ(services[0]["serviceStatus"], "DELETE");
  ASSERT_TRUE(Cycles(1));
}

// The snapshot file carries the baseline across a restart. The second watcher compares its first
// listing with the saved states, so the stop of b.service while nothing was running counts as an
// ordinary change and settles for 30 seconds from the first cycle.
TEST_F(WatcherTest, ChangeWhileDownIsReportedAfterRestart) {
  Start();
  ASSERT_TRUE(Cycles(2));
  Stop();
  const std::string saved = Slurp(dir_.Path("zendrels/service_snapshot.json"));
  EXPECT_NE(saved.find(R"("a.service":{"serviceName":"a.service")"), std::string::npos) << saved;

  SetUnits({{"a.service", "active"}, {"b.service", "inactive"}});
  // A stop source cannot be reset once a stop is requested, so the second run needs a new one;
  // with the old one its token would already be stopped.
  stop_ = std::stop_source();
  Start("22222222-2222-4333-8444-555555555555");
  ASSERT_TRUE(Cycles(3));
  clock_->Allow(1);
  const EventMetadata md = Take();
  EXPECT_EQ(md.TxnID, "22222222-2222-4333-8444-555555555555");
  const json::Value services = Services(md);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["serviceName"], "b.service");
  EXPECT_EQ(services[0]["serviceStatus"], "stopped");
  ASSERT_TRUE(Cycles(10));
}

TEST_F(WatcherTest, FreshAssetSnapshotBecomesTheBaseline) {
  cfg_->PerformPluginSync = true;
  Start();
  // Written after Start, so the file is picked up by a running cycle. Its timestamp comes from the
  // fake clock, because the machine's real time would be far from the time the watcher sees.
  dir_.Write(
      "asset/asset_service_snapshot.json",
      R"({"timestamp":")" + clock_->Now().RFC3339() +
          R"(","services":{"a.service":{"serviceName":"a.service","serviceStatus":"stopped"}}})");
  ASSERT_TRUE(Cycles(1));
  // The file is consumed when it is used. If it stayed, the next cycle could take the same old
  // states as its baseline again.
  EXPECT_FALSE(fs::exists(dir_.Path("asset/asset_service_snapshot.json")));
  EXPECT_NE(log_->Text().find("Using asset service snapshot as baseline (1 services)"),
            std::string::npos);
  ASSERT_TRUE(Cycles(2));
  clock_->Allow(1);
  // a.service differs from the asset record; b.service was not in it, so it is new
  const json::Value services = Services(Take());
  std::vector<std::string> got;
  for (const auto& s : services) {
    got.push_back(s["serviceName"].get<std::string>() + ":" +
                  s["serviceStatus"].get<std::string>() + ":" +
                  (s["isNewService"].get<bool>() ? "new" : "old"));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.service:running:old", "b.service:running:new"}));
  ASSERT_TRUE(Cycles(5));
}

// The log shows the values as configured, 0, -1 and 0, while the sleep of 10 seconds shows that
// the fallback is what takes effect.
TEST_F(WatcherTest, ConfiguredValuesLoggedBeforeFallbacks) {
  event_.API.PollingIntervalInSec = 0;
  event_.API.ThresholdServiceInSec = -1;
  event_.API.ThresholdFreqServiceInMultiples = 0;
  Start();
  ASSERT_TRUE(Cycles(1));
  EXPECT_EQ(clock_->LastSleep(), std::chrono::steady_clock::duration{10s});
  EXPECT_NE(log_->Text().find("Configurable Service Values are PollingIntervalInSec: 0, "
                              "ThresholdServiceInSec: -1, ThresholdFreqServiceInMultiples: 0"),
            std::string::npos)
      << log_->Text();
  EXPECT_NE(log_->Text().find("Received event in default {services"), std::string::npos);
}

TEST_F(WatcherTest, StopWhileAnEventWaitsForDelivery) {
  Start();
  // Leaves b.service out as well, so one stop and one removal are waiting in the same event.
  SetUnits({{"a.service", "inactive"}});
  clock_->Allow(4);
  ASSERT_TRUE(clock_->Consumed());
  // The fourth cycle puts its event and nobody takes it: the stop must still end the
  // watcher, whether it comes before the put or while the put waits.
  Stop();
  EXPECT_EQ(out_.Size(), 0u);
  EXPECT_NE(log_->Text().find("Main context closed."), std::string::npos);
}

// The listing program replaced by one that runs `body`; restored by Listing().
void WatcherTestSetProgram(ScratchDir& dir, const std::string& body) {
  dir.Write("bin/systemctl", "#!/bin/sh\n" + body + "\n");
  // The shell script must be executable for the watcher to run it; Write alone only provides the
  // contents.
  fs::permissions(dir.Path("bin/systemctl"), fs::perms::owner_all);
}

// A listing that fails for a while (exit 1, nothing printed) is a failed cycle each
// time: an Error line with the cause, the snapshot file left alone, the baseline kept;
// no service ever goes out as removed, and none as new when the listing is back.
TEST_F(WatcherTest, FailedListingKeepsTheBaseline) {
  Start();
  ASSERT_TRUE(Cycles(1));
  const std::string saved = Slurp(dir_.Path("zendrels/service_snapshot.json"));
  WatcherTestSetProgram(dir_, "exit 1");
  ASSERT_TRUE(Cycles(4));
  EXPECT_EQ(log_->Count("Unable to fetch Data Unable to take current linux service snapshot "
                        "exit status 1"),
            4u)
      << log_->Text();
  EXPECT_EQ(Slurp(dir_.Path("zendrels/service_snapshot.json")), saved);
  // An exit status of 0 with no output must not be read as a machine without services, which would
  // report both of them as removed.
  WatcherTestSetProgram(dir_, "exit 0");  // prints nothing
  ASSERT_TRUE(Cycles(1));
  EXPECT_EQ(log_->Count("Could not get data from command"), 1u);
  // The script has to go first, since copy_file without options fails when the target exists.
  fs::remove(dir_.Path("bin/systemctl"));
  fs::copy_file(kTestdata + "/bin/systemctl", dir_.Path("bin/systemctl"));
  // Long enough for any change wrongly recorded during the failures to settle and block the
  // watcher in a put.
  ASSERT_TRUE(Cycles(10));
  EXPECT_EQ(out_.Size(), 0u);
  EXPECT_TRUE(newServiceMap().Names().empty());
  EXPECT_EQ(log_->Count("DELETE"), 0u);
}

// A listing program that never returns ends with the watcher's stop: killed and reaped.
TEST_F(WatcherTest, HungListingEndsAtTheStop) {
  Start();
  const std::string pid_file = dir_.Path("listing.pid");
  // Because of exec, sleep takes over the shell's process, so the number written by $$ is that of
  // the process which hangs.
  WatcherTestSetProgram(dir_, "echo $$ > '" + pid_file + "'\nexec sleep 1000");
  clock_->Allow(1);
  // The shell creates the file before echo fills it, so existence alone is not enough to read a
  // number from it.
  ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const pid_t pid = static_cast<pid_t>(std::stol(Slurp(pid_file)));
  const auto started = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // Signal 0 sends nothing and only tests whether the process exists. A killed child that has not
  // been waited for still exists, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1) << "the listing program is left";
  EXPECT_EQ(log_->Count("Unable to take current linux service snapshot"), 0u);
}

// Pending changes age on the steady clock: stepping the wall clock back an hour does
// not hold them, stepping it forward does not release them early.
TEST_F(WatcherTest, SettleTimeIgnoresWallClockSteps) {
  Start();
  SetUnits({{"a.service", "inactive"}, {"b.service", "active"}});
  ASSERT_TRUE(Cycles(1));  // seen at 10 s
  clock_->StepWall(-1h);
  ASSERT_TRUE(Cycles(2));
  clock_->Allow(1);  // 40 s of steady time: due
  EXPECT_EQ(Services(Take())[0]["serviceStatus"], "stopped");
  ASSERT_TRUE(clock_->Idle());

  SetUnits({{"a.service", "failed"}, {"b.service", "active"}});
  ASSERT_TRUE(Cycles(1));
  clock_->StepWall(2h);
  ASSERT_TRUE(Cycles(2)) << "released by the wall clock's step";
  clock_->Allow(1);
  EXPECT_EQ(Services(Take())[0]["serviceStatus"], "failed");
  ASSERT_TRUE(clock_->Idle());
}

// A system bus that takes every connection and closes it at once, so that every try to
// take it up fails; it counts the tries.
class RefusingBus {
 public:
  explicit RefusingBus(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        ++tries_;  // before the close, which is what ends the try
        ::close(conn);
      }
    });
  }

  std::string Address() const { return "unix:path=" + path_; }
  int Tries() const { return tries_.load(); }

 private:
  std::string path_;
  UniqueFd fd_;
  std::atomic<int> tries_{0};
  std::jthread thread_;
};

// A bus that stays away is tried again one polling interval after it was lost, then at
// twice the last spacing up to ten intervals, counted on the watcher's clock like the
// polls and the settling; the WARN is said once for the whole spell.
TEST_F(WatcherTest, BusRetriesAreSpacedOnTheWatchersClock) {
  RefusingBus bus(dir_.Path("bus.sock"));
  bus_address_ = bus.Address();
  cfg_->ServiceEventsRealtime = true;
  Start();
  EXPECT_EQ(bus.Tries(), 1) << "tried before the first poll";
  std::vector<int> tried_at;  // seconds on the watcher's clock
  for (int at = 10; at <= 360; at += 10) {
    const int before = bus.Tries();
    ASSERT_TRUE(Cycles(1)) << log_->Text();
    if (bus.Tries() > before) tried_at.push_back(at);
  }
  EXPECT_EQ(tried_at, (std::vector<int>{10, 30, 70, 150, 250, 350}));
  EXPECT_EQ(log_->Count("Service changes from systemd's bus unavailable, polling instead"), 1u);
}

// Fails at the first sleep, which the watcher reaches after its start-up work and before its first
// cycle. The two time readings still work, so the sleep is the only thing that throws.
class ThrowingClock final : public Clock {
 public:
  Time Now() const override { return StartTime(); }
  SteadyTime Steady() const override { return SteadyStart(); }
  bool Sleep(std::chrono::steady_clock::duration, std::stop_token) override {
    throw std::runtime_error("clock broke");
  }
};

TEST_F(WatcherTest, GuardCatchesFailures) {
  Settings s = MakeSettings();
  s.clock = std::make_shared<ThrowingClock>();
  WatchArgs args{stop_.get_token(), out_, wg_, event_, cfg_, "tag-guard"};
  ListenSVCEvents(args, s);  // returns instead of throwing
  const std::string text = log_->Text();
  EXPECT_NE(text.find("tag-guard"), std::string::npos);
  EXPECT_NE(text.find("Unable to fetch Data"), std::string::npos);
  EXPECT_NE(text.find("Exception Service: clock broke StackTrace : "), std::string::npos) << text;
  EXPECT_NE(text.find("Closing listener for service Listener : {services"), std::string::npos);
}

}  // namespace
}  // namespace zendrels::events::service
