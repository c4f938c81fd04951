#include "common/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/sync/timer_service.h"
#include "support/eventually.h"
#include "support/qemu.h"

namespace zendrels {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Polls a condition until it holds or a generous deadline passes.

TEST(ChannelTest, RendezvousPutEndsOnlyWhenTaken) {
  // Without a capacity the queue stores nothing: a put offers its item and waits for a taker. Size
  // counts that waiting offer, which is how the test knows the putter has arrived.
  Channel<int> ch;
  std::atomic<bool> put_returned{false};
  // Preset to a value other than the expected one, so a result that was not written fails the
  // check.
  PutResult result = ChanStatus::kStopped;
  std::jthread putter([&] {
    result = ch.Put(7, std::stop_token{});
    put_returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));
  EXPECT_FALSE(put_returned.load());
  EXPECT_FALSE(ch.TryPut(8)) << "no taker is waiting";

  auto got = ch.Take();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  putter.join();
  EXPECT_EQ(result, ChanStatus::kOk);
  EXPECT_EQ(ch.Size(), 0u);
}

// A put that is stopped has to withdraw its offer. Otherwise a later take would receive an item
// whose put had already reported failure.
TEST(ChannelTest, RendezvousPutStoppedLeavesNothingBehind) {
  Channel<int> ch;
  std::stop_source stop;
  PutResult result = ChanStatus::kOk;
  std::jthread putter([&] { result = ch.Put(1, stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));
  stop.request_stop();
  putter.join();
  EXPECT_EQ(result, ChanStatus::kStopped);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_FALSE(ch.TryTake().has_value());
}

// Puts are cancelled while a taker races for the same items: every put that reports kOk
// must have been taken exactly once and every other put never.
TEST(ChannelTest, RendezvousCancelRaceNeitherLosesNorDuplicates) {
  constexpr int kRounds = 500;
  Channel<int> ch;
  // Only the taker thread appends to this, and it is read after the join, so it needs no lock.
  std::vector<int> taken;
  std::jthread taker([&](std::stop_token st) {
    while (true) {
      auto r = ch.Take(st);
      if (r.status != ChanStatus::kOk) return;
      taken.push_back(*r.value);
    }
  });
  std::set<int> delivered;
  for (int i = 0; i < kRounds; ++i) {
    std::stop_source stop;
    // Each round races one stop request against one hand-over. The thread is declared after the
    // stop source, so it is joined before the source goes away at the end of the round.
    std::jthread canceller([&] { stop.request_stop(); });
    if (ch.Put(i, stop.get_token()) == ChanStatus::kOk) delivered.insert(i);
  }
  // Close the queue only after the last put has ended; the taker then sees kClosed.
  ch.Close();
  taker.join();
  // A vector longer than its set reveals an item taken twice. Comparing the sets then reveals both
  // a delivered item that went missing and a cancelled one that was taken all the same.
  std::set<int> taken_set(taken.begin(), taken.end());
  EXPECT_EQ(taken.size(), taken_set.size()) << "an item was taken twice";
  EXPECT_EQ(taken_set, delivered);
}

TEST(ChannelTest, TryPutHandsToWaitingTaker) {
  Channel<int> ch;
  std::optional<int> got;
  std::jthread taker([&] { got = ch.Take(); });
  // TryPut does not wait, so it fails until the taker is actually waiting; polling repeats it up
  // to the first success.
  ASSERT_TRUE(Eventually([&] { return ch.TryPut(5); }));
  taker.join();
  EXPECT_EQ(got, 5);
}

TEST(ChannelTest, BufferedFifoAndCloseDrains) {
  // With two slots the third item is refused. After Close no put succeeds, but the items 1 and 2
  // still come out in order, and only then does a take report the end. Calls given a stop token
  // return a status where the plain ones return a bool or an optional.
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TryPut(1));
  EXPECT_TRUE(ch.Put(2));
  EXPECT_FALSE(ch.TryPut(3)) << "buffer is full";
  ch.Close();
  EXPECT_FALSE(ch.Put(4));
  EXPECT_EQ(ch.Put(4, std::stop_token{}), ChanStatus::kClosed);
  EXPECT_FALSE(ch.TryPut(4));
  EXPECT_EQ(ch.Take(), 1);
  auto second = ch.Take(std::stop_token{});
  EXPECT_EQ(second.status, ChanStatus::kOk);
  EXPECT_EQ(second.value, 2);
  EXPECT_EQ(ch.Take(), std::nullopt);
  EXPECT_EQ(ch.Take(std::stop_token{}).status, ChanStatus::kClosed);
}

TEST(ChannelTest, SignalQueueOfCapacityOneDropsExtraSignals) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TryPut(1));
  EXPECT_FALSE(ch.TryPut(2));
  EXPECT_EQ(ch.TryTake(), 1);
  EXPECT_EQ(ch.TryTake(), std::nullopt);
}

TEST(ChannelTest, CloseWakesEveryWaiter) {
  Channel<int> rendezvous;
  Channel<int> full(1);
  ASSERT_TRUE(full.TryPut(0));
  Channel<int> empty(1);

  PutResult rendezvous_put = ChanStatus::kOk;
  PutResult full_put = ChanStatus::kOk;
  ChanStatus empty_take = ChanStatus::kOk;
  std::jthread a([&] { rendezvous_put = rendezvous.Put(1, std::stop_token{}); });
  std::jthread b([&] { full_put = full.Put(1, std::stop_token{}); });
  std::jthread c([&] { empty_take = empty.Take(std::stop_token{}).status; });
  // This waits only for the rendezvous put to be in place. The other two threads may reach their
  // calls before or after Close, and kClosed is due either way.
  ASSERT_TRUE(Eventually([&] { return rendezvous.Size() == 1; }));

  rendezvous.Close();
  full.Close();
  empty.Close();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(rendezvous_put, ChanStatus::kClosed);
  EXPECT_EQ(rendezvous.Take(), std::nullopt) << "a closed rendezvous queue hands nothing out";
  EXPECT_EQ(full_put, ChanStatus::kClosed);
  EXPECT_EQ(full.Take(), 0) << "buffered item still drains";
  EXPECT_EQ(empty_take, ChanStatus::kClosed);
}

TEST(ChannelTest, StopTokenEndsBlockedCalls) {
  Channel<int> ch(1);
  std::stop_source stop;
  TakeResult<int> take{ChanStatus::kOk, 0};
  std::jthread taker([&] { take = ch.Take(stop.get_token()); });
  stop.request_stop();
  taker.join();
  EXPECT_EQ(take.status, ChanStatus::kStopped);
  EXPECT_FALSE(take.value.has_value());

  // A fired token wins over a ready item, so a stopping consumer really stops.
  ASSERT_TRUE(ch.TryPut(3));
  // A stop source stays fired for good, so the same one serves for the rest of the test. The size
  // check that follows shows that the refused take left the item in the queue.
  EXPECT_EQ(ch.Take(stop.get_token()).status, ChanStatus::kStopped);
  EXPECT_EQ(ch.Size(), 1u);
  // And a put into a full buffer gives up too.
  EXPECT_EQ(ch.Put(4, stop.get_token()), ChanStatus::kStopped);
}

TEST(ChannelTest, TakeForTimesOut) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.TakeFor(1ms).status, ChanStatus::kTimeout);
  ASSERT_TRUE(ch.TryPut(9));
  // An item is already there, so the take returns at once and the hour is not waited out.
  auto r = ch.TakeFor(1h);
  EXPECT_EQ(r.status, ChanStatus::kOk);
  EXPECT_EQ(r.value, 9);
}

TEST(ChannelTest, ManyProducersManyConsumers) {
  constexpr int kPerProducer = 200;
  for (std::size_t cap : {std::size_t{0}, std::size_t{3}}) {
    Channel<int> ch(cap);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    {
      // The order of shutdown matters. Producers are joined first, because closing earlier would
      // make their puts fail; Close then ends the consumers' loops, and leaving this scope joins
      // them. Without Close that join would not return.
      std::vector<std::jthread> threads;
      for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
          while (auto v = ch.Take()) {
            sum += *v;
            ++count;
          }
        });
      }
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Put(i));
        });
      }
      producers.clear();  // joins
      ch.Close();
    }
    EXPECT_EQ(count.load(), 3 * kPerProducer) << "capacity " << cap;
    // Each producer puts 1 to 200, which adds up to 20100, so three give 600 items with a sum of
    // 60300. A lost or repeated item shows in the count, and a swapped value in the sum.
    EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2) << "capacity " << cap;
  }
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms)) << "zero counter does not block";
  constexpr int kTasks = 4;
  // The whole count is added before any task starts; adding inside the tasks would let Wait see
  // zero too early.
  wg.Add(kTasks);
  EXPECT_FALSE(wg.WaitFor(1ms));
  std::atomic<int> finished{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      // Counted before Done, so that once Wait returns all four increments have happened.
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  // The threadsafe style runs the test program anew, which qemu-user can only with binfmt_misc;
  // a plain fork does there, the test being alone in its process.
  GTEST_FLAG_SET(death_test_style, zendrels::testing::CanExecOwnPrograms() ? "threadsafe" : "fast");
  // The block runs in a child process, whose error output must match the pattern; the test process
  // itself carries on.
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Done();
      },
      "negative");
}

TEST(ChildStopSourceTest, FollowsParentOnly) {
  // A root source. (A plain std::stop_source here trips a false -Wmaybe-uninitialized in
  // GCC 12's <stop_token> under the sanitizers.)
  ChildStopSource parent{std::stop_token{}};
  ChildStopSource child(parent.get_token());
  ChildStopSource sibling(parent.get_token());
  EXPECT_FALSE(child.stop_requested());

  sibling.request_stop();
  EXPECT_TRUE(sibling.get_token().stop_requested());
  EXPECT_FALSE(parent.stop_requested()) << "a child never fires its parent";
  EXPECT_FALSE(child.stop_requested());

  parent.request_stop();
  EXPECT_TRUE(child.get_token().stop_requested());
}

TEST(ChildStopSourceTest, DerivedFromFiredParentStartsFired) {
  std::stop_source parent;
  parent.request_stop();
  auto late = DeriveStopSource(parent.get_token());
  EXPECT_TRUE(late.stop_requested());
}

TEST(ChildStopSourceTest, ParentMayFireAfterChildIsGone) {
  std::stop_source parent;
  std::optional<ChildStopSource> child;
  // The optional lets the child be destroyed while a token from it lives on. The child must unhook
  // itself from the parent, or the parent's later stop would reach an object that is gone.
  child.emplace(parent.get_token());
  std::stop_token token = child->get_token();
  child.reset();
  parent.request_stop();
  EXPECT_FALSE(token.stop_requested());
}

TEST(TimerServiceTest, ExpiriesDoNotWaitForEachOtherAndStopJoinsThem) {
  TimerService timers;
  // The first callback holds on until the second, due at the same moment, has run.
  std::atomic<bool> second_ran{false};
  std::atomic<bool> first_saw_it{false};
  // If callbacks ran one after another, this one would hold up the second until its polling gave
  // up, and it would then store false.
  timers.After(0ms, [&] { first_saw_it = Eventually([&] { return second_ran.load(); }); });
  timers.After(0ms, [&] { second_ran = true; });
  EXPECT_TRUE(Eventually([&] { return first_saw_it.load(); }));

  // A callback that waits on the service's token ends with Stop, which joins it.
  std::atomic<bool> waiting{false};
  std::atomic<bool> ended{false};
  timers.After(0ms, [&, token = timers.Token()] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    waiting = true;
    // The predicate is always false, so only the token can end this wait.
    cv.wait(lock, token, [] { return false; });
    ended = true;
  });
  timers.After(1h, [] { ADD_FAILURE() << "a pending timer ran after Stop"; });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  timers.Stop();
  // Checked without polling: Stop has joined the callback, so its last assignment must already be
  // visible.
  EXPECT_TRUE(ended);
  EXPECT_EQ(timers.Pending(), 0u);
}

}  // namespace
}  // namespace zendrels

namespace zendrels {
namespace {

// A thread the system refuses comes back as an error value, so that callers holding a
// counter share can give it back; the next start works again.
TEST(StartThreadTest, RefusedStartIsAnErrorAndTheNextWorks) {
  WaitGroup wg;
  wg.Add(1);
  FailNextThreadStarts(1);
  auto refused = StartThread([&] { wg.Done(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(ErrorText(refused.err).find("cannot start a thread"), std::string::npos);
  EXPECT_FALSE(refused.value.joinable());
  EXPECT_EQ(wg.Count(), 1);  // the body never ran
  auto started = StartThread([&] { wg.Done(); });
  ASSERT_TRUE(started.ok()) << ErrorText(started.err);
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zendrels
