#include "events/fso/fso.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/sync/timer_service.h"

namespace zendrels::events::fso {
namespace {

using namespace std::chrono_literals;

// An upper limit for waits that should succeed; they end as soon as their condition holds, so a
// generous value costs time only on failure.
constexpr auto kDeadline = 10s;

config::Event FsEvent(std::string name, std::string path, bool snapshot = false) {
  config::Event e;
  e.Name = std::move(name);
  e.Type = "filesystem";
  e.API.Path = std::move(path);
  e.SendSnapShotOnStartUp = snapshot;
  return e;
}

// coldDelaySec and coldPath set when and to which plugin path the start-up message goes, and
// pollMs is the pause before a removed path is reported again. The agent data path is fixed, so
// that a delivery can show which configuration it was given.
config::ConfigPtr MakeConfig(std::int64_t coldDelaySec, std::string coldPath,
                             std::int64_t pollMs = 10, std::vector<config::Event> events = {}) {
  auto c = std::make_shared<config::Config>();
  c->AgentPath.Data = "/agent/data";
  c->FilesystemColdstartDelaySec = coldDelaySec;
  c->FilesystemPluginAPIpath = std::move(coldPath);
  c->FilesystemPollingIntervalMilSec = pollMs;
  c->Events = std::move(events);
  return c;
}

// Collects deliveries. Shared, because a cold-start timer may outlive the test that armed it.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // Holds copies, because the delivery function receives references that need not outlive the
  // call.
  struct Call {
    std::string agentData, type, data, broker, tag;
    std::vector<std::string> paths;
  };

  // The closure owns a share of the recorder, so a late timer still finds it alive. For this the
  // recorder must be created with make_shared, since shared_from_this throws on an object no
  // shared_ptr owns.
  Deliver Fn() {
    return
        [self = shared_from_this()](const config::Config& cfg, const std::string& type,
                                    const std::string& data, const std::string& broker,
                                    const std::vector<std::string>& paths, const std::string& tag) {
          std::lock_guard lock(self->mu_);
          self->calls_.push_back(Call{cfg.AgentPath.Data, type, data, broker, tag, paths});
          self->cv_.notify_all();
        };
  }
  // Returns true at n or more calls, so tests that need an exact number check the size afterwards.
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Runs once every cold-start timer armed before it with no longer a delay has run: the
// process's timers fire in deadline order, and equal deadlines in the order armed.
void WaitForEarlierTimers() {
  // One slot lets the callback leave its signal even if it runs before the take below begins; with
  // no capacity TryPut would fail and the signal would be lost. The callback shares ownership, so
  // the channel outlives a wait that timed out.
  auto done = std::make_shared<Channel<int>>(1);
  TimerService::Process().After(0s, [done] { done->TryPut(1); });
  ASSERT_EQ(done->TakeFor(kDeadline).status, ChanStatus::kOk);
}

class CaptureWriter : public Writer {
 public:
  // Locked because the listener logs from its own thread while the test may be reading the text.
  Err Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return nullptr;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// ---------------------------------------------------------------------------------------

class NormalizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ZR_FSO_A", "/a/x", 1);
    ::setenv("ZR_FSO_B", "/b", 1);
    ::setenv("ZR_FSO_EMPTY", "", 1);
    ::unsetenv("ZR_FSO_UNSET");
  }
};

// A reference is replaced by the variable's value only if that is set and not empty; otherwise it
// stays as written. Trailing slashes are removed after the expansion, which is why "/" becomes
// empty, while backslashes are kept. In the repeated case "/a/x" goes in twice, and its own
// leading slash explains the double one in the middle.
TEST_F(NormalizeTest, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"%ZR_FSO_A%/data/", "/a/x/data"},
      {"%ZR_FSO_UNSET%/data/", "%ZR_FSO_UNSET%/data"},
      {"%ZR_FSO_EMPTY%/data", "%ZR_FSO_EMPTY%/data"},
      // Only the first reference is expanded, even when it cannot be.
      {"%ZR_FSO_A%/%ZR_FSO_B%", "/a/x/%ZR_FSO_B%"},
      {"%ZR_FSO_UNSET%/%ZR_FSO_A%/", "%ZR_FSO_UNSET%/%ZR_FSO_A%"},
      // ... but everywhere it occurs.
      {"%ZR_FSO_A%/y/%ZR_FSO_A%/", "/a/x/y//a/x"},
      // Leading percent signs belong to the reference.
      {"%%ZR_FSO_A%/z", "/a/x/z"},
      {"%ZR FSO%/x", "%ZR FSO%/x"},
      {"/", ""},
      {"/var/log///", "/var/log"},
      {"", ""},
      {"C:\\logs\\", "C:\\logs\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.in;
}

// The score is the number of components that are equal at the same position, and a score of zero
// finds nothing. For "/a/x/c/d" the key "/a/b/z" scores 2, from the leading empty part and a,
// while "/q/x/c/d" scores 4 and wins. In the tie the winner is filed second, so the order of
// filing does not decide it.
TEST(GetEventTest, BestMatchByComponents) {
  const struct {
    std::vector<std::string> keys;
    std::string path;
    std::string want;  // the name of the event found; empty: none
  } cases[] = {
      {{"/etc/app", "/var/app/conf"}, "/etc/app", "/etc/app"},
      // Both share 3 components; the key examined first is kept on a tie.
      {{"/var/app/conf", "/etc/app"}, "/etc/app/conf", "/etc/app"},
      {{"/etc/app", "/opt"}, "/etc/app/conf", "/etc/app"},
      // A mismatch does not stop the count: "", x, c and d match after q != a.
      {{"/a/b/z", "/q/x/c/d"}, "/a/x/c/d", "/q/x/c/d"},
      // The key of "/" is empty; it shares the leading empty component of absolute paths.
      {{"/"}, "/anything/at/all", "/"},
      {{"/"}, "relative", ""},
      {{"/etc"}, "var/log", ""},
      {{}, "/etc", ""},
      // Keys are normalized: trailing slashes go.
      {{"/var/log/"}, "/var/log", "/var/log/"},
  };
  for (const auto& c : cases) {
    // A new state for every case, since filed events would otherwise carry over into the next one.
    fso state;
    std::vector<config::Event> events;
    for (const auto& k : c.keys) events.push_back(FsEvent(k, k));
    state.add(events);
    const auto got = state.getEvent(c.path);
    EXPECT_EQ(got ? got->Name : "", c.want) << c.path;
  }
}

TEST(GetEventTest, LaterEventWithSameKeyReplacesEarlier) {
  fso state;
  // Both paths normalize to "/srv/data", so they share a single key.
  state.add({FsEvent("first", "/srv/data/"), FsEvent("second", "/srv/data")});
  EXPECT_EQ(state.Filed(), 1u);
  EXPECT_EQ(state.getEvent("/srv/data")->Name, "second");
}

TEST(GetMetaTest, EventAsMetadataOrError) {
  fso state;
  auto event = FsEvent("logs", "/var/log");
  event.PluginPaths = {"/plugin/fs"};
  state.add({event});

  auto md = state.getMeta("/var/log/syslog", "zendrel-plugin");
  ASSERT_TRUE(md.ok()) << ErrorText(md.err);
  EXPECT_EQ(md.value.EventType, "filesystem");
  EXPECT_EQ(md.value.EventDataBytes, json::Marshal(event));
  EXPECT_EQ(md.value.TxnID, "");

  // "nowhere" has no leading slash, so it does not even share the empty first component with
  // "/var/log", and the lookup has to fail.
  auto none = state.getMeta("nowhere", "zendrel-plugin");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err->Error(), "no event by path nowhere");
}

// ---------------------------------------------------------------------------------------

TEST(HandleTest, ChangesAndRemovalsBecomeEvents) {
  config::Holder().ReplaceConfig(MakeConfig(0, "/fs/cold", /*pollMs=*/10));
  fso state;
  const auto logs = FsEvent("logs", "/var/log/");
  const auto etc = FsEvent("etc", "/etc");
  state.add({logs, etc});
  EventChannel out(0);
  std::stop_source stop;
  std::jthread handler([&] { state.handle(stop.get_token(), out, "zendrel-plugin"); });

  // A path no key matches queues nothing: the next record out is the known one's.
  ASSERT_TRUE(state.Watcher().Event.Put(watcher::Event{watcher::Op::kWrite, "relative", {}}));
  ASSERT_TRUE(
      state.Watcher().Event.Put(watcher::Event{watcher::Op::kWrite, "/var/log/syslog", {}}));
  auto got = out.TakeFor(kDeadline);
  ASSERT_EQ(got.status, ChanStatus::kOk);
  EXPECT_EQ(got.value->EventType, "filesystem");
  EXPECT_EQ(got.value->EventDataBytes, json::Marshal(logs));

  // A removed object is reported at once and once more after the polling interval.
  ASSERT_TRUE(state.Watcher().Error.Put(MakeError("/etc")));
  for (int i = 0; i < 2; ++i) {
    got = out.TakeFor(kDeadline);
    ASSERT_EQ(got.status, ChanStatus::kOk) << i;
    EXPECT_EQ(got.value->EventDataBytes, json::Marshal(etc)) << i;
  }

  stop.request_stop();
  handler.join();
  EXPECT_EQ(state.Filed(), 0u) << "filed events are dropped when the generation ends";
}

TEST(HandleTest, StopEndsPendingResubscriptionWithoutSending) {
  // 3,600,000 ms is one hour, far beyond the test's limits, so a second record cannot appear by
  // itself.
  config::Holder().ReplaceConfig(MakeConfig(0, "/fs/cold", /*pollMs=*/3'600'000));
  fso state;
  state.add({FsEvent("etc", "/etc")});
  EventChannel out(0);
  std::stop_source stop;
  std::jthread handler([&] { state.handle(stop.get_token(), out, "zendrel-plugin"); });
  ASSERT_TRUE(state.Watcher().Error.Put(MakeError("/etc")));
  // Taking the first report frees the handler to go on to the delayed second one, which the stop
  // below must then end.
  ASSERT_EQ(out.TakeFor(kDeadline).status, ChanStatus::kOk);
  stop.request_stop();
  handler.join();  // would hang for an hour if the resubscription ignored the token
  EXPECT_FALSE(out.TryTake().has_value());
}

// ---------------------------------------------------------------------------------------

class ListenFSOEventsTest : public ::testing::Test {
 protected:
  // The log writer is in place before the thread starts, so even the listener's first lines are
  // captured.
  void SetUp() override {
    capture_ = std::make_shared<CaptureWriter>();
    logger::Get()->SetWriter(capture_);
    task_ = std::jthread(
        [this] { listenFSOEvents(stop_.get_token(), queue_, "txn", cfg_, rec_->Fn()); });
  }
  // The stop has to come before the join, or the join would wait on a running listener. Tests that
  // already joined leave the thread unjoinable, hence the check. The writer is taken away last, so
  // that the listener can log to it until it ends.
  void TearDown() override {
    stop_.request_stop();
    if (task_.joinable()) task_.join();
    logger::Get()->SetWriter(nullptr);
  }

  std::shared_ptr<CaptureWriter> capture_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  config::ConfigPtr cfg_ = MakeConfig(0, "/fs/cold");
  EventChannel queue_{0};
  std::stop_source stop_;
  // Declared last because its thread uses the members above it: members are destroyed in reverse
  // order, so it goes first.
  std::jthread task_;
};

TEST_F(ListenFSOEventsTest, DeliversDecodedEventsAndClosesOnStop) {
  auto event = FsEvent("logs", "/var/log");
  event.PluginPaths = {"/p/1", "/p/2"};
  event.BrokerPath = "/broker";
  // The bad record goes in first. Once the good one has been delivered, the bad one must already
  // have been handled, so the call count and the log text can be checked without a further wait.
  ASSERT_TRUE(queue_.Put(EventMetadata{"filesystem", "not json", ""}));
  ASSERT_TRUE(queue_.Put(EventMetadata{"filesystem", json::Marshal(event), ""}));
  ASSERT_TRUE(rec_->WaitCount(1));
  const auto calls = rec_->Calls();
  ASSERT_EQ(calls.size(), 1u) << "the undecodable record is dropped";
  EXPECT_EQ(calls[0].agentData, "/agent/data");
  EXPECT_EQ(calls[0].type, "filesystem");
  EXPECT_EQ(calls[0].data, json::Marshal(event));
  EXPECT_EQ(calls[0].broker, "") << "no broker path, whatever the event says";
  EXPECT_EQ(calls[0].paths, event.PluginPaths);
  EXPECT_EQ(calls[0].tag, "txn");
  EXPECT_NE(capture_->Text().find("Error while unmarshaling the EventDataBytes : Error : "),
            std::string::npos)
      << capture_->Text();

  stop_.request_stop();
  task_.join();
  // The listener closes the queue when it ends, so a sender is turned away and not left waiting
  // for a taker.
  EXPECT_TRUE(queue_.Closed());
}

TEST_F(ListenFSOEventsTest, StopDuringSendDelayDropsTheEvent) {
  auto event = FsEvent("slow", "/var/log");
  event.DelayInSecToSendEvent = 3600;
  // This put returns only once the listener has taken the record, so the stop that follows finds
  // the event in its hands and not still in the queue.
  ASSERT_TRUE(queue_.Put(EventMetadata{"filesystem", json::Marshal(event), ""}));
  stop_.request_stop();
  task_.join();  // would wait an hour if the delay ignored the token
  EXPECT_TRUE(rec_->Calls().empty());
  EXPECT_TRUE(queue_.Closed());
}

// ---------------------------------------------------------------------------------------

TEST(StartFSOTest, ColdStartListsSnapshotPathsAsConfigured) {
  // The delay and the agent path come from the holder, not from the generation's record.
  config::Holder().ReplaceConfig(MakeConfig(1, "/fs/cold"));
  // Asks for a snapshot but is not a file event, so its path must not appear in the message.
  config::Event process;
  process.Type = "process";
  process.API.Path = "/not/a/file/event";
  process.SendSnapShotOnStartUp = true;
  // These values differ on purpose from the holder's. If the delay of 3600 s were used, no message
  // would come within the 10 s limit, and a wrong source for the plugin path would show up as
  // "/stale".
  const auto gen = MakeConfig(3600, "/stale", 10,
                              {FsEvent("logs", "/var/log/", true), FsEvent("etc", "/etc/app"),
                               process, FsEvent("home", "%ZR_FSO_UNSET%/srv/", true)});
  auto rec = std::make_shared<Recorder>();
  std::stop_source stop;
  std::vector<std::jthread> tasks;
  startFSO(stop.get_token(), "zendrel-plugin", gen, rec->Fn(), tasks);
  // Neither ending the generation nor joining its tasks withdraws the message.
  stop.request_stop();
  tasks.clear();

  ASSERT_TRUE(rec->WaitCount(1));
  // Gives a duplicate message armed along with the first a chance to run before the calls are
  // counted.
  WaitForEarlierTimers();
  const auto calls = rec->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].type, "filesystem");
  // The paths appear exactly as configured, with the trailing slash and the unexpanded variable.
  // "/etc/app" is missing because its event did not ask for a snapshot.
  EXPECT_EQ(calls[0].data, R"(["/var/log/","%ZR_FSO_UNSET%/srv/"])");
  EXPECT_EQ(calls[0].broker, "");
  EXPECT_EQ(calls[0].paths, std::vector<std::string>{"/fs/cold"});
  EXPECT_EQ(calls[0].tag, "zendrel-plugin");
}

TEST(StartFSOTest, NoSnapshotEventNoMessage) {
  config::Holder().ReplaceConfig(MakeConfig(0, "/fs/cold"));
  // Two ways to have nothing to list: an event that wants no snapshot, and no events at all.
  for (const auto& events : std::vector<std::vector<config::Event>>{{FsEvent("etc", "/etc")}, {}}) {
    auto rec = std::make_shared<Recorder>();
    std::stop_source stop;
    std::vector<std::jthread> tasks;
    startFSO(stop.get_token(), "zendrel-plugin", MakeConfig(0, "/fs/cold", 10, events), rec->Fn(),
             tasks);
    // The delay is zero here, so a message armed by startFSO would run before this marker; only
    // after it does an empty recorder prove that none was sent.
    WaitForEarlierTimers();
    EXPECT_TRUE(rec->Calls().empty()) << events.size();
    stop.request_stop();
    tasks.clear();
  }
}

TEST(InitProcessWideTest, RegistersHourlyStep) {
  std::vector<std::function<void()>> steps;
  // The test's own function takes the place of the scheduler and only collects the step, so it can
  // be run once by hand without waiting.
  InitProcessWide([&](std::function<void()> step) { steps.push_back(std::move(step)); });
  ASSERT_EQ(steps.size(), 1u);
  steps[0]();  // the differ's re-initialisation; inert, but must be callable
}

}  // namespace
}  // namespace zendrels::events::fso
