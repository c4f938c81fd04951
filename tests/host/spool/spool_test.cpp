#include "host/spool/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/sync/sync.h"
#include "host/spool/event_spool.h"

namespace zendrels::spool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Capture : public Writer {
 public:
  Err Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return nullptr;
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    static std::atomic<int> n{0};
    logger::Config c;
    c.Name = "spool-test-" + std::to_string(++n);
    c.LogLevel = logger::LevelDebug();
    c.Destination = logger::DestinationDiscard();
    auto log = logger::Create(c);
    ASSERT_TRUE(log.ok());
    log_ = log.value;
    log_->SetWriter(out_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Spool> Open(const std::string& dir, std::uint64_t maxBytes = 0) {
    auto s = Spool::Open(dir, maxBytes, log_, "t");
    EXPECT_TRUE(s.ok()) << ErrorText(s.err);
    return std::move(s.value);
  }
  std::unique_ptr<Spool> Open() { return Open(dir_); }

  // Every waiting record, oldest first, popped.
  static std::vector<std::string> Drain(Spool& s) {
    std::vector<std::string> out;
    while (!s.Empty()) {
      auto f = s.Peek();
      EXPECT_TRUE(f.ok());
      if (!f.ok()) break;
      out.push_back(f.value.payload);
      EXPECT_EQ(s.Pop(f.value.seq), nullptr);
    }
    return out;
  }

  std::string Data() const { return dir_ + "/" + kDataFile; }

  std::string dir_;
  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  logger::LogPtr log_;
};

TEST_F(SpoolTest, RecordsSurviveReopenInOrderAndDrainedFileShrinks) {
  const std::string binary("a\0b\r\n\xff", 6);
  {
    auto s = Open();
    for (const std::string& p : std::vector<std::string>{"first", "", binary, "fourth"})
      ASSERT_EQ(s->Append(p), nullptr);
    auto f = s->Peek();
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value.payload, "first");
    ASSERT_EQ(s->Pop(f.value.seq), nullptr);
    EXPECT_EQ(s->Pop(f.value.seq), nullptr) << "a second pop of the same record is a no-op";
    EXPECT_EQ(s->Size(), 3u);
  }
  {
    auto s = Open();
    EXPECT_EQ(Drain(*s), (std::vector<std::string>{"", binary, "fourth"}));
    EXPECT_EQ(fs::file_size(Data()), 16u) << "a fully handled file is emptied";
    ASSERT_EQ(s->Append("after"), nullptr);
  }
  auto s = Open();
  EXPECT_EQ(Drain(*s), std::vector<std::string>{"after"});
  EXPECT_EQ(out_->Take().find("WARN"), std::string::npos);
  EXPECT_FALSE(Spool::Open(dir_, 0, log_, "t").ok()) << "a second opener of the same folder";
}

// Kills at any byte of the last append: the records before it, all of them, and nothing
// handled before comes back.
TEST_F(SpoolTest, TornLastRecordIsDroppedWithWarnAtEveryCut) {
  const std::string pristine = dir_ + "/pristine";
  std::uint64_t lastStart = 0;
  {
    auto s = Open(pristine);
    for (const char* p : {"handled", "kept-1", "kept-2"}) ASSERT_EQ(s->Append(p), nullptr);
    auto f = s->Peek();
    ASSERT_EQ(s->Pop(f.value.seq), nullptr);
    lastStart = fs::file_size(pristine + "/" + kDataFile);
    ASSERT_EQ(s->Append("the last record, cut"), nullptr);
  }
  const std::uint64_t full = fs::file_size(pristine + "/" + kDataFile);
  struct Case {
    std::uint64_t size;
    bool flip;  // a changed byte instead of a cut
  };
  std::vector<Case> cases;
  for (std::uint64_t cut = lastStart; cut < full; ++cut) cases.push_back({cut, false});
  cases.push_back({full, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << (c.flip ? " flipped" : ""));
    const std::string d = dir_ + "/case";
    fs::remove_all(d);
    fs::copy(pristine, d);
    fs::resize_file(d + "/" + kDataFile, c.size);
    if (c.flip) {
      std::fstream f(d + "/" + kDataFile, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(full - 3));
      f.put('#');
    }
    out_->Take();
    {
      auto s = Open(d);
      const std::string log = out_->Take();
      EXPECT_EQ(CountOf(log, "torn record"), c.size == lastStart ? 0u : 1u) << log;
      EXPECT_EQ(Drain(*s), (std::vector<std::string>{"kept-1", "kept-2"}));
    }
    auto again = Open(d);
    EXPECT_TRUE(again->Empty());
    EXPECT_EQ(out_->Take().find("WARN"), std::string::npos) << "the damage was repaired once";
  }
}

TEST_F(SpoolTest, BoundDropsOldestWithOneWarnPerBurst) {
  const std::string payload(100, 'x');
  const std::uint64_t bound = 5 * (8 + 104);
  auto s = Open(dir_, bound);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(s->Append(std::to_string(1000 + i) + payload), nullptr);
    EXPECT_LE(s->Bytes(), bound);
  }
  EXPECT_EQ(s->Size(), 5u);
  EXPECT_LE(fs::file_size(Data()), 16 + 2 * bound) << "dropped records do not pile up on disk";
  s->EndDropBurst();
  s->EndDropBurst();
  std::string log = out_->Take();
  EXPECT_EQ(CountOf(log, "WARN"), 1u) << log;
  EXPECT_EQ(CountOf(log, "dropped the 35 oldest events"), 1u) << log;

  // A record the drainer had read and that was dropped meanwhile is not popped twice.
  auto front = s->Peek();
  ASSERT_TRUE(front.ok());
  ASSERT_EQ(s->Append("1040" + payload), nullptr);
  ASSERT_EQ(s->Pop(front.value.seq), nullptr);
  EXPECT_EQ(s->Size(), 5u);

  s.reset();
  s = Open(dir_, bound);
  const auto left = Drain(*s);
  ASSERT_EQ(left.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(left[i].substr(0, 4), std::to_string(1036 + i));
}

// The handled position is written in two slots by turns; damage to the newer one falls
// back to the older: an event may come again, none is lost.
TEST_F(SpoolTest, DamagedPositionSlotFallsBackToTheOlder) {
  {
    auto s = Open();
    for (const char* p : {"a", "b", "c"}) ASSERT_EQ(s->Append(p), nullptr);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(s->Pop(s->Peek().value.seq), nullptr);
  }
  {
    auto s = Open();
    EXPECT_EQ(s->Size(), 1u);
  }
  // Which slot is newer depends on how many positions were written; damage both in turn.
  for (int slot = 0; slot < 2; ++slot) {
    const std::string d = dir_ + "/slot" + std::to_string(slot);
    fs::create_directory(d);
    fs::copy(dir_ + "/" + kDataFile, d);
    fs::copy(dir_ + "/" + kConsumedFile, d);
    std::fstream f(d + "/" + kConsumedFile, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(slot * 32 + 20);
    f.put('\x7f');
    f.close();
    auto s = Open(d);
    const auto left = Drain(*s);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back(), "c");
    EXPECT_LE(left.size(), 2u);
  }
}

TEST(EventCodec, RoundTripAndEveryTruncationRejected) {
  SpooledEvent ev{"perfProcess", "/zendrels/data",   "[{\"a\":1}]\n",
                  "/broker",     {"/p1", "", "/p3"}, "0f6c2b1e-8d3a-4f5b-9c7e-2a1d4b6e8f90"};
  const std::string bytes = Encode(ev);
  auto back = Decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->eventType, ev.eventType);
  EXPECT_EQ(back->target, ev.target);
  EXPECT_EQ(back->data, ev.data);
  EXPECT_EQ(back->brokerPath, ev.brokerPath);
  EXPECT_EQ(back->pluginPaths, ev.pluginPaths);
  EXPECT_EQ(back->txnID, ev.txnID);
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(Decode(bytes.substr(0, n))) << n;
  EXPECT_FALSE(Decode(bytes + "x"));
}

TEST_F(SpoolTest, DrainerDeliversInOrderOnceAfterFailures) {
  std::mutex mu;
  std::vector<std::string> delivered;
  int refusals = 2;
  EventSpool::Deliver deliver = [&](const SpooledEvent& ev, std::stop_token) {
    std::lock_guard lock(mu);
    if (refusals > 0) {
      --refusals;
      return false;
    }
    delivered.push_back(ev.txnID);
    return true;
  };
  {
    // The first two events wait from an earlier run; a third arrives while retrying.
    auto s = Open();
    for (const char* txn : {"t1", "t2"})
      ASSERT_EQ(s->Append(Encode({"e", "/d", "x", "", {}, txn})), nullptr);
  }
  auto opened = EventSpool::Open(dir_, 0, deliver, log_, "t");
  ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
  auto& spool = *opened.value;
  EXPECT_TRUE(spool.Holding());
  spool.Keep({"e", "/d", "x", "", {}, "t3"}, "t3");
  // Two refusals: pauses of 1 s and 2 s before the first success.
  ASSERT_TRUE(spool.queue().WaitEmpty(20s));
  EXPECT_FALSE(spool.Holding());
  spool.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, (std::vector<std::string>{"t1", "t2", "t3"}));
}

TEST_F(SpoolTest, StopEndsAPendingDeliveryAndKeepsTheEvent) {
  auto opened = EventSpool::Open(
      dir_, 0, [](const SpooledEvent&, std::stop_token stop) { return SleepFor(1h, stop); }, log_,
      "t");
  ASSERT_TRUE(opened.ok());
  opened.value->Keep({"e", "/d", "x", "", {}, "t1"}, "t1");
  const auto t0 = std::chrono::steady_clock::now();
  opened.value.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(Open()->Size(), 1u);
}

}  // namespace
}  // namespace zendrels::spool
