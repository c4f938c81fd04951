/*
 * Drives the registry mock and its two watch loops, one reporting keys that disappear and the
 * other keys that appear. A loop runs on its own thread while the test changes the mock's keys and
 * takes reports from a channel without capacity. The mock's count of checks is what synchronises
 * the two: a test changes keys only after the first check, and concludes that nothing was reported
 * only after further checks have passed. The last test works on state shared by the whole process
 * and has to clean up after itself.
 */
#include "events/reg/registry_mock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/eventually.h"

namespace zendrels::events::reg {
namespace {

using namespace std::chrono_literals;
using model::registry::Value;
using zendrels::testing::Eventually;

// Full paths as the mock lists them, with a forward slash after the root only; configured paths
// use backslashes throughout.
const std::string kMachineKey = "HKEY_LOCAL_MACHINE/test1\\path1\\subpath1";
const std::string kUserKey = "HKEY_CURRENT_USER/test2\\path2";

config::Event RegistryEvent(std::string path, std::vector<std::string> names) {
  config::Event e;
  e.Type = "registry";
  e.API.Path = std::move(path);
  e.API.ValueNames = std::move(names);
  return e;
}

TEST(RegistryMockTest, InitFilesTheTwoTestKeys) {
  RegistryMock mock;
  EXPECT_TRUE(mock.FullPaths().empty());
  mock.Init();
  // The list is sorted by path, so the current user's key comes before the machine's.
  EXPECT_EQ(mock.FullPaths(), (std::vector<std::string>{kUserKey, kMachineKey}));
  // Holds only as long as no earlier test in this process has changed the shared mock.
  EXPECT_EQ(ProcessRegistryMock().FullPaths(), mock.FullPaths())
      << "the process's mock starts filled";

  const RegEntry extra{"HKEY_USERS", "x", "", nullptr};
  mock.Add(extra);
  mock.ChangeKey(extra, RegEntry{"HKEY_USERS", "y", "", nullptr});
  mock.Delete(RegEntry{"HKEY_CURRENT_USER", "test2\\path2", "", nullptr});
  EXPECT_EQ(mock.FullPaths(), (std::vector<std::string>{kMachineKey, "HKEY_USERS/y"}));
  // Init resets the contents instead of adding to them: the deleted user key is back and
  // HKEY_USERS/y is gone.
  mock.Init();
  EXPECT_EQ(mock.FullPaths(), (std::vector<std::string>{kUserKey, kMachineKey}));
}

TEST(RegistryMockTest, ProceedBuildsTheWatchedEntry) {
  RegistryMock mock;
  // Path and names are usable, so the type alone causes the refusal.
  config::Event other = RegistryEvent("HKEY_USERS\\a", {"v"});
  other.Type = "filesystem";
  EXPECT_FALSE(mock.procceedWithRegEntry(other).second);

  // The trailing backslash is dropped, and each configured name becomes a record with no data,
  // marked as not existing.
  const auto [entry, ok] =
      mock.procceedWithRegEntry(RegistryEvent("HKEY_USERS\\a\\b\\", {"v1", "v2"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(entry.Root, "HKEY_USERS");
  EXPECT_EQ(entry.Key, "a\\b");
  EXPECT_EQ(entry.WinPathStr, "a\\b");
  EXPECT_EQ(entry.getRegEntryValueNames(), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(*entry.Values->Get("v1").first, (Value{"v1", "", false}));

  // Without configured names the value set is null, not empty.
  EXPECT_EQ(mock.procceedWithRegEntry(RegistryEvent("HKEY_USERS", {})).first.Values, nullptr);
}

// Runs one of the mock's watch loops on a thread of its own until the fixture ends.
class MockLoopTest : public ::testing::Test {
 protected:
  // The mock is filled before any loop starts, so the two test keys already exist at the first
  // check.
  MockLoopTest() : mock_(5ms) { mock_.Init(); }
  // The loop watches stop_, not the thread's own stop source, so the stop must be requested before
  // joining or the join would hang. A test may have joined the thread already, or never started
  // it.
  ~MockLoopTest() override {
    stop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  // Starts the loop and returns once it has made its first check.
  void Run(std::function<void(std::stop_token)> body) {
    // Read before the thread starts, so that a check made immediately is still counted.
    const auto before = mock_.Checks();
    loop_ = std::jthread([this, body = std::move(body)] { body(stop_.get_token()); });
    ASSERT_TRUE(Eventually([&] { return mock_.Checks() > before; }));
  }

  // Reports carry the configured key and value names, not the key that changed.
  void ExpectReport() {
    auto got = out_.TakeFor(10s);
    ASSERT_EQ(got.status, ChanStatus::kOk);
    EXPECT_EQ(got.value->EventType, "registry");
    EXPECT_EQ(got.value->EventDataBytes,
              R"([{"root":"HKEY_USERS","key":"watched\\key","values":["v"]}])");
  }

  RegistryMock mock_;
  // Without capacity a report holds the loop until it is taken, and Size shows one that is on
  // offer.
  EventChannel out_{0};
  WaitGroup wg_;
  std::stop_source stop_;
  // The destructor joins this thread before any member is destroyed, which matters for event_,
  // declared after it and used by the loop.
  std::jthread loop_;
  const config::Event event_ = RegistryEvent("HKEY_USERS\\watched\\key", {"v"});
};

TEST_F(MockLoopTest, ListenReportsEachRemovedKeyOnce) {
  Run([this](std::stop_token t) { mock_.ListenREGEvents(t, out_, wg_, event_, "tag"); });
  mock_.Delete(RegEntry{"HKEY_CURRENT_USER", "test2\\path2", "", nullptr});
  ExpectReport();
  mock_.Delete(RegEntry{"HKEY_LOCAL_MACHINE", "test1\\path1\\subpath1", "", nullptr});
  ExpectReport();
  // A key that comes back and goes again is no longer among the watched ones.
  mock_.Init();
  mock_.Delete(RegEntry{"HKEY_CURRENT_USER", "test2\\path2", "", nullptr});
  // A report would hold the loop on the queue, so two more checks show there was none.
  const auto checks = mock_.Checks();
  // Waits for two checks beyond the count, because one may already have been under way when the
  // key was deleted; the second shows that a whole check has followed.
  EXPECT_TRUE(Eventually([&] { return mock_.Checks() > checks + 1; }));
  EXPECT_EQ(out_.Size(), 0u);
}

TEST_F(MockLoopTest, SubscribeReportsEachNewKeyOnce) {
  // Reports all look alike, so one wrongly sent for the keys present at the start would be left
  // over after the two expected ones and hold up the loop.
  Run([this](std::stop_token t) {
    mock_.TryToSubscribeForPreviousMissedKeys(t, wg_, logger::Get(), event_, out_, "tag");
  });
  mock_.Add(RegEntry{"HKEY_USERS", "new", "", nullptr});
  ExpectReport();
  mock_.Add(RegEntry{"HKEY_USERS", "newer", "", nullptr});
  ExpectReport();
  // Removing a key is not this loop's business; its report, if any, would wait forever.
  mock_.Delete(RegEntry{"HKEY_USERS", "new", "", nullptr});
  const auto checks = mock_.Checks();
  EXPECT_TRUE(Eventually([&] { return mock_.Checks() > checks + 1; }));
  EXPECT_EQ(out_.Size(), 0u);
}

TEST_F(MockLoopTest, StopEndsAReportNobodyTakes) {
  Run([this](std::stop_token t) {
    mock_.TryToSubscribeForPreviousMissedKeys(t, wg_, logger::Get(), event_, out_, "tag");
  });
  mock_.Add(RegEntry{"HKEY_USERS", "new", "", nullptr});
  // Wait until the report is offered, then leave it untaken.
  ASSERT_TRUE(Eventually([&] { return out_.Size() > 0; }));
  // The loop is now waiting inside the send, so the stop has to reach that wait and not just the
  // pause between checks.
  stop_.request_stop();
  loop_.join();
}

TEST(RegistryMockTest, LoopsForOtherEventTypesReturnWithoutStopOrReport) {
  RegistryMock mock;
  mock.Init();
  EventChannel out(0);
  WaitGroup wg;
  config::Event other = RegistryEvent("HKEY_USERS\\a", {});
  other.Type = "service";
  const std::pair<const char*, std::function<void(std::stop_token)>> loops[] = {
      {"ListenREGEvents",
       [&](std::stop_token t) { mock.ListenREGEvents(t, out, wg, other, "tag"); }},
      {"TryToSubscribeForPreviousMissedKeys",
       [&](std::stop_token t) {
         mock.TryToSubscribeForPreviousMissedKeys(t, wg, logger::Get(), other, out, "tag");
       }},
  };
  for (const auto& [name, loop] : loops) {
    SCOPED_TRACE(name);
    // A thread cannot be joined with a time limit, so the promise makes its return something the
    // test can wait for.
    std::promise<void> returned;
    auto ended = returned.get_future();
    std::stop_source stop;
    std::jthread run([&, token = stop.get_token()] {
      loop(token);
      returned.set_value();
    });
    // A loop that wrongly went on would end only here, on the stop, and fail the test.
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "still running without a stop";
    stop.request_stop();
    run.join();
    EXPECT_EQ(out.Size(), 0u);
  }
}

TEST(InitProcessWideTest, RegistersReinitOfBothKeyMaps) {
  std::vector<std::function<void()>> steps;
  // The step is collected, not run, so that the test can file keys first and run it afterwards.
  InitProcessWide([&](std::function<void()> step) { steps.push_back(std::move(step)); });
  ASSERT_EQ(steps.size(), 1u);
  auto& state = ProcessRegState();
  const RegEntry missed{"HKEY_USERS", "missed", "", nullptr};
  const RegEntry present{"HKEY_USERS", "present", "", nullptr};
  state.Remove(missed);
  state.Add(present);
  // Both keys must survive the step, each in the map where it was filed.
  steps[0]();
  EXPECT_TRUE(state.MissedKeys.Get(missed.FullPath()).second);
  EXPECT_TRUE(state.PresentedKeys.Get(present.FullPath()).second);
  // Removes from each map directly, since state.Remove would file the key as missed and leave it
  // behind in the shared state.
  state.MissedKeys.Remove(missed);
  state.PresentedKeys.Remove(present);
}

}  // namespace
}  // namespace zendrels::events::reg
