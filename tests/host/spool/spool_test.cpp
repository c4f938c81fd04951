/*
 * Checks a disk-backed queue of records and the event layer above it by writing real files,
 * damaging them and opening them again. Tests work in a fresh folder from the fixture, which also
 * hands the spool a logger whose text is kept in memory, so a test can assert on both the records
 * left and the warnings given. A spool has to be closed before its files are changed or its folder
 * is reopened, because a second opener is refused. Later tests drive the event layer, where a
 * callback reports whether a delivery succeeded. Several tests know the file layout: a 16-byte
 * header, 8 bytes on top of each payload, and two 32-byte position slots.
 */
#include "host/spool/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>

#include "common/sync/sync.h"
#include "host/spool/event_spool.h"

namespace zendrels::spool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects log text in memory. The mutex is needed because a spool works on tasks of its own,
// which may log while the test thread calls Take.
class Capture : public Writer {
 public:
  Err Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return nullptr;
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    // Handing the text out also empties the buffer, so a later Take returns just what was logged
    // since. Tests call it and ignore the result to forget the lines of their preparation.
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count too:
  // "aa" occurs twice in "aaa".
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Gives a test its own folder and captured log. Spools are locals of the test bodies, so they are
// gone before TearDown removes the folder they write to.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array. It makes
    // the folder with mode 0700, which matters because a folder writable by group or others is
    // refused.
    char tmpl[] = "/tmp/zr-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The counter lives as long as the process, so loggers made for successive tests get different
    // names.
    static std::atomic<int> n{0};
    logger::Config c;
    c.Name = "spool-test-" + std::to_string(++n);
    c.LogLevel = logger::LevelDebug();
    c.Destination = logger::DestinationDiscard();
    auto log = logger::Create(c);
    ASSERT_TRUE(log.ok());
    log_ = log.value;
    // The configured destination discards output; this writer is what makes the lines readable
    // through out_.
    log_->SetWriter(out_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // For opens that should succeed: a failure is recorded but the test goes on with whatever value
  // came back. Tests that expect a refusal call Spool::Open themselves to look at the error.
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
      // Without this break a Peek that keeps failing would loop for ever, since nothing would be
      // popped and the spool would never become empty.
      if (!f.ok()) break;
      out.push_back(f.value.payload);
      EXPECT_EQ(s.Pop(f.value.seq), nullptr);
    }
    return out;
  }

  std::string Data() const { return dir_ + "/" + kDataFile; }

  std::string dir_;
  // Shared with the logger, and created with the fixture object, so it already exists when SetUp
  // passes it on.
  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  logger::LogPtr log_;
};

TEST_F(SpoolTest, RecordsSurviveReopenInOrderAndDrainedFileShrinks) {
  // The explicit length keeps the zero byte and what follows it; built from the literal alone the
  // string would end after "a". Together with the empty record it shows that payloads are neither
  // terminated nor split by their content.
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
    // 16 bytes is the file header alone, with no record behind it.
    EXPECT_EQ(fs::file_size(Data()), 16u) << "a fully handled file is emptied";
    ASSERT_EQ(s->Append("after"), nullptr);
  }
  auto s = Open();
  EXPECT_EQ(Drain(*s), std::vector<std::string>{"after"});
  EXPECT_EQ(out_->Take().find("WARN"), std::string::npos);
  // s is still open here, which is what makes this second open fail.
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
    // Records are added at the end of the file, so its size before an append is the offset at
    // which the next record starts.
    lastStart = fs::file_size(pristine + "/" + kDataFile);
    ASSERT_EQ(s->Append("the last record, cut"), nullptr);
  }
  const std::uint64_t full = fs::file_size(pristine + "/" + kDataFile);
  struct Case {
    std::uint64_t size;
    bool flip;  // a changed byte instead of a cut
  };
  std::vector<Case> cases;
  // The first cut removes the last record entirely and leaves a well-formed file, which is why
  // that case expects no warning. The longer cuts leave between one byte and all but one byte of
  // the record.
  for (std::uint64_t cut = lastStart; cut < full; ++cut) cases.push_back({cut, false});
  // At full size the length gives nothing away, so the damage has to be noticed from the content.
  cases.push_back({full, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << (c.flip ? " flipped" : ""));
    const std::string d = dir_ + "/case";
    // Opening repairs the file and draining empties it, so a case cannot reuse the folder of the
    // one before.
    fs::remove_all(d);
    fs::copy(pristine, d);
    fs::resize_file(d + "/" + kDataFile, c.size);
    if (c.flip) {
      std::fstream f(d + "/" + kDataFile, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(full - 3));
      f.put('#');
    }
    // Forgets earlier lines, so that the count below belongs to this open alone.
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

TEST_F(SpoolTest, BoundDropsOldestAndRefusesAnEventLargerThanItself) {
  const std::string payload(100, 'x');
  // A record counts as its payload plus 8 bytes. The payloads here are a four-digit number and 100
  // letters, 104 bytes, so the bound is 5 * 112 = 560 bytes and holds exactly five of them.
  const std::uint64_t bound = 5 * (8 + 104);
  auto s = Open(dir_, bound);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(s->Append(std::to_string(1000 + i) + payload), nullptr);
    EXPECT_LE(s->Bytes(), bound);
  }
  EXPECT_EQ(s->Size(), 5u);
  // Dropped records may stay in the file for a while, but the 40 appends, 4480 bytes in all, must
  // not accumulate: the limit here is 16 + 2 * 560 = 1136 bytes.
  EXPECT_LE(fs::file_size(Data()), 16 + 2 * bound) << "dropped records do not pile up on disk";

  // Too large on its own: refused, and nothing else is dropped to make room for it.
  Err big = s->Append(std::string(bound - 7, 'b'));
  ASSERT_NE(big, nullptr);
  EXPECT_NE(ErrorText(big).find(std::to_string(bound + 1) + " bytes"), std::string::npos)
      << ErrorText(big);
  EXPECT_NE(ErrorText(big).find("bound of " + std::to_string(bound) + " bytes"), std::string::npos)
      << ErrorText(big);
  EXPECT_EQ(s->Size(), 5u);
  // 552 + 8 = 560 bytes fill the bound completely, so all five waiting records have to go to make
  // room.
  ASSERT_EQ(s->Append(std::string(bound - 8, 'f')), nullptr) << "exactly the bound fits";
  EXPECT_EQ(s->Size(), 1u);
  ASSERT_EQ(s->Append("1039" + payload), nullptr);

  // A record the drainer had read and that was dropped meanwhile is not popped twice.
  auto front = s->Peek();
  ASSERT_TRUE(front.ok());
  ASSERT_EQ(s->Append("1040" + payload), nullptr);
  ASSERT_EQ(s->Pop(front.value.seq), nullptr);
  EXPECT_EQ(s->Size(), 1u);

  // The old spool must be closed first. In a plain assignment the new one would be opened while
  // the old one still held the folder.
  s.reset();
  s = Open(dir_, bound);
  EXPECT_EQ(Drain(*s), std::vector<std::string>{"1040" + payload});
}

// A full spool that keeps overflowing for 30 s logs its drops at most every 10 s, and
// the lines add up to every drop. The clock is the test's: 50 ms per append.
TEST_F(SpoolTest, SteadyOverflowLogsAtMostOneDropLinePerTenSeconds) {
  // Shared between the test and the clock function, so moving it forward in the loop moves the
  // spool's time without any real waiting.
  auto t = std::make_shared<std::atomic<std::int64_t>>(0);
  const Clock clock = [t] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->load()));
  };
  const std::string payload(100, 'x');
  const int appends = 600;
  {
    // The bound holds 20 records of 108 bytes, so dropping starts with the 21st append, when the
    // clock stands at 1 s, and goes on until the 600th at 29.95 s.
    auto s = Spool::Open(dir_, 20 * (8 + 100), log_, "t", clock);
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < appends; ++i) {
      ASSERT_EQ(s.value->Append(payload), nullptr);
      *t += 50;
    }
  }
  // Read after the spool is closed, so that drops reported at closing are part of the sum.
  const std::string log = out_->Take();
  std::regex line("dropped the ([0-9]+) oldest events");
  std::size_t lines = 0;
  long total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    ++lines;
    total += std::stol((*it)[1]);
  }
  EXPECT_LE(lines, 4u) << log;
  EXPECT_GE(lines, 3u) << "a line every 10 s while drops go on, not only at the end: " << log;
  // 600 appends into 20 places drop 580 records; a higher sum would mean drops reported twice, a
  // lower one drops left out.
  EXPECT_EQ(total, appends - 20) << log;
}

// Planted links under each of the spool's names: none is followed, their targets keep
// their bytes, and a leftover temporary name is replaced rather than written through.
TEST_F(SpoolTest, PlantedLinksAreNotFollowed) {
  const std::string victim = dir_ + "/victim";
  const std::string precious(100, 'v');
  for (const char* name : {kDataFile, kConsumedFile, kTempFile}) {
    SCOPED_TRACE(name);
    const std::string d = dir_ + "/spool-" + name;
    {
      // The unnamed stream is closed at the end of the statement, so the bytes are in the file
      // before the link to it is made.
      std::ofstream(victim, std::ios::trunc) << precious;
      // A spool with a waiting record, so that its files exist and get rewritten.
      auto s = Open(d);
      ASSERT_EQ(s->Append("waiting"), nullptr);
    }
    // The real file has to make way because create_symlink fails on an existing name. Removing a
    // name that does not exist is no error, so this also works for a temporary file that is not
    // there.
    fs::remove(d + "/" + name);
    fs::create_symlink(victim, d + "/" + name);
    auto s = Spool::Open(d, 0, log_, "t");
    if (std::string_view(name) == kTempFile) {
      ASSERT_TRUE(s.ok()) << ErrorText(s.err);
      EXPECT_EQ(Drain(*s.value), std::vector<std::string>{"waiting"});  // rewrites the file
      EXPECT_FALSE(fs::is_symlink(d + "/" + name));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(ErrorText(s.err).find("symbolic link"), std::string::npos) << ErrorText(s.err);
      // A refused open leaves the link where it was instead of deleting or replacing it.
      EXPECT_TRUE(fs::is_symlink(d + "/" + name));
    }
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), precious);
  }
}

TEST_F(SpoolTest, FolderOthersCouldWriteToIsRefused) {
  // Fails instead of skipping when not run as root, because chown to another user would not work
  // and the expected owner, uid 0, is the user running the test.
  ASSERT_EQ(::geteuid(), 0u) << "changing a folder's owner needs root";
  const struct {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* owner;
    const char* mode;
  } cases[] = {
      {"writable by others", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, "uid 0",
       "mode 0777"},
      {"writable by its group", [](const std::string& d) { ::chmod(d.c_str(), 0770); }, "uid 0",
       "mode 0770"},
      {"another user's", [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 4321, 4321), 0); },
       "uid 4321", "mode 0700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_ + "/" + c.name;
    // The mode given at creation depends on the umask. The chmod after it sets exactly 0700, so
    // each case starts from an acceptable folder and the mode in the message can be predicted.
    ASSERT_TRUE(fs::create_directory(d));
    ::chmod(d.c_str(), 0700);
    c.spoil(d);
    auto s = Spool::Open(d, 0, log_, "t");
    ASSERT_FALSE(s.ok());
    const std::string err = ErrorText(s.err);
    // The message has to name the folder, its owner and its mode, so that a reader of the log can
    // see what to change.
    for (const std::string& part : {d, std::string(c.owner), std::string(c.mode)})
      EXPECT_NE(err.find(part), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(d + "/" + kDataFile)) << "nothing made in a refused folder";
  }
}

TEST_F(SpoolTest, FolderPathMayBeALinkButNotADanglingOne) {
  const std::string real = dir_ + "/real";
  ASSERT_TRUE(fs::create_directory(real));
  ::chmod(real.c_str(), 0700);
  fs::create_symlink(real, dir_ + "/chosen");
  {
    auto s = Open(dir_ + "/chosen");
    ASSERT_EQ(s->Append("via the link"), nullptr);
  }
  // Looked up through the real path, which proves that the link was followed and not replaced by a
  // folder of its own.
  EXPECT_TRUE(fs::exists(real + "/" + kDataFile));
  fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  auto s = Spool::Open(dir_ + "/dangling", 0, log_, "t");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(ErrorText(s.err).find("is a link to " + dir_ + "/gone, which does not exist"),
            std::string::npos)
      << ErrorText(s.err);
}

// Nobody calls Sync: the writer task flushes on its own.
TEST_F(SpoolTest, WriterTaskFlushesAppends) {
  auto s = Open();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s->Append("e" + std::to_string(i)), nullptr);
  EXPECT_TRUE(s->WaitFlushed(30s));
  // A further append after a completed flush shows that the task keeps working and does not stop
  // after its first round.
  ASSERT_EQ(s->Append("last"), nullptr);
  EXPECT_TRUE(s->WaitFlushed(30s));
}

// The handled position is written in two slots by turns; damage to the newer one falls
// back to the older: an event may come again, none is lost.
TEST_F(SpoolTest, DamagedPositionSlotFallsBackToTheOlder) {
  {
    auto s = Open();
    for (const char* p : {"a", "b", "c"}) ASSERT_EQ(s->Append(p), nullptr);
    // Two pops write the handled position more than once, so both slots get used: the newer says
    // "a" and "b" are handled, the older is behind it.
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
    // Byte 20 of a slot lies in the position, which occupies bytes 16 to 23, lowest byte first. In
    // so small a file that byte is zero, so 0x7f changes it and the slot's checksum no longer
    // fits. The offsets are 20 and 52 for the two slots.
    f.seekp(slot * 32 + 20);
    f.put('\x7f');
    // Flushes the changed byte to the file before the spool reads it.
    f.close();
    auto s = Open(d);
    const auto left = Drain(*s);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back(), "c");
    // With the newer slot damaged "b" and "c" may come back, with the older one damaged just "c".
    // The undelivered "c" must be there either way.
    EXPECT_LE(left.size(), 2u);
  }
}

TEST(EventCodec, RoundTripAndEveryTruncationRejected) {
  // The fields differ from one another so that a mix-up would show. The newline in the data and
  // the empty path in the middle of the list check that lengths, not separators or blanks, survive
  // the trip.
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
  // Starts at length 0, so empty input has to be rejected too. The check after the loop covers the
  // opposite case, a complete event with a byte left over.
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(Decode(bytes.substr(0, n))) << n;
  EXPECT_FALSE(Decode(bytes + "x"));
}

TEST_F(SpoolTest, DrainerDeliversInOrderOnceAfterFailures) {
  // Declared before the spool, so the state that the callback refers to outlives the spool and its
  // delivery task.
  std::mutex mu;
  std::vector<std::string> delivered;
  int refusals = 2;
  // True means delivered and lets the event be removed; false leaves it at the front to be tried
  // again. The later events wait behind it, which keeps the order.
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
    // Written through the plain queue in the encoded form, just as the event layer finds them
    // after a restart.
    for (const char* txn : {"t1", "t2"})
      ASSERT_EQ(s->Append(Encode({"e", "/d", "x", "", {}, txn})), nullptr);
  }
  auto opened = EventSpool::Open(dir_, 64, deliver, log_, "t");
  ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
  auto& spool = *opened.value;
  // The first attempts are refused, so events are still waiting here and the new one has to queue
  // up behind them.
  EXPECT_TRUE(spool.Holding());
  spool.Keep({"e", "/d", "x", "", {}, "t3"}, "t3");
  // Two refusals: pauses of 1 s and 2 s before the first success.
  ASSERT_TRUE(spool.Queue().WaitEmpty(20s));
  EXPECT_FALSE(spool.Holding());
  spool.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, (std::vector<std::string>{"t1", "t2", "t3"}));
}

TEST_F(SpoolTest, StopEndsAPendingDeliveryAndKeepsTheEvent) {
  auto opened = EventSpool::Open(
      dir_, 64, [](const SpooledEvent&, std::stop_token stop) { return SleepFor(1h, stop); }, log_,
      "t");
  ASSERT_TRUE(opened.ok());
  opened.value->Keep({"e", "/d", "x", "", {}, "t1"}, "t1");
  const auto t0 = std::chrono::steady_clock::now();
  // Destruction without a call to Stop has to end the delivery as well. If the stop token did not
  // reach the callback, this would take the full hour.
  opened.value.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The interrupted delivery does not count as done, so the event is still on disk for the next
  // opener.
  EXPECT_EQ(Open()->Size(), 1u);
}

TEST_F(SpoolTest, EventLargerThanTheBoundIsDroppedWithItsSizeAndTheBound) {
  // The last value would wrap if it were turned into bytes unchecked: 2^44 MB times 2^20 is 2^64,
  // which is 0 in 64 bits.
  for (std::int64_t mb :
       {std::int64_t{0}, std::int64_t{-1}, kMaxSpoolMB + 1, std::int64_t{1} << 44}) {
    EXPECT_FALSE(EventSpool::Open(dir_, mb, nullptr, log_, "t").ok()) << mb;
  }
  auto opened = EventSpool::Open(
      dir_, 1, [](const SpooledEvent&, std::stop_token) { return false; }, log_, "t");
  ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
  opened.value->Keep({"small", "/d", "x", "", {}, "t1"}, "t1");
  // The data alone is 1048576 bytes, as large as the bound, so the encoded event with its other
  // fields cannot fit.
  SpooledEvent big{"huge", "/d", std::string(std::size_t{1} << 20, 'h'), "", {}, "t2"};
  const std::size_t size = Encode(big).size() + 8;
  opened.value->Keep(big, "t2");
  EXPECT_EQ(opened.value->Queue().Size(), 1u) << "the waiting event stays";
  const std::string log = out_->Take();
  // A dot does not match a line break in this regex, so the name, the size and the bound have to
  // stand in one log line.
  const std::regex error("ERROR.*Event huge could not be spooled.* " + std::to_string(size) +
                         " bytes.*bound of 1048576 bytes");
  EXPECT_TRUE(std::regex_search(log, error)) << log;
}

// A whole process spooling a storm of events is killed: every event whose hand-over
// returned before the kill is delivered after the restart, in order, none twice.
TEST_F(SpoolTest, KillDuringAStormLosesNothingHandedOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto es = EventSpool::Open(
        dir_, 64, [](const SpooledEvent&, std::stop_token) { return false; }, log_, "t");
    // _exit leaves the child without running destructors or the fixture's TearDown, which would
    // delete the folder the parent still needs.
    if (!es) ::_exit(2);
    for (int i = 0;; ++i) {
      const std::string txn = std::to_string(i);
      es.value->Keep({"storm", "/d", std::string(200, 'p'), "", {}, txn}, txn);
      const std::string line = txn + "\n";
      // Reported after Keep has returned, so a number in the pipe proves a finished hand-over. So
      // short a write to a pipe is not split, so a kill leaves no partial line.
      if (::write(fds[1], line.data(), line.size()) <= 0) ::_exit(3);
    }
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed just before this; otherwise the reads after the
  // kill would wait for ever instead of meeting the end of the pipe.
  UniqueFd from(fds[0]);
  std::string reported;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t lines = 0;
  while (lines < 3000 && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    const ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n <= 0) break;
    reported.append(buf, static_cast<std::size_t>(n));
    lines = static_cast<std::size_t>(std::count(reported.begin(), reported.end(), '\n'));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit by code 2 or 3 means the child failed to open the spool or to report, and then the
  // kill would have tested nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  ASSERT_GE(lines, 3000u);
  // Whatever the child reported before it died counts, whole lines only.
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n <= 0) break;
    reported.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t handedOver =
      static_cast<std::size_t>(std::count(reported.begin(), reported.end(), '\n'));

  std::mutex mu;
  std::vector<std::string> delivered;
  auto opened = EventSpool::Open(
      dir_, 64,
      [&](const SpooledEvent& ev, std::stop_token) {
        std::lock_guard lock(mu);
        delivered.push_back(ev.txnID);
        return true;
      },
      log_, "t");
  ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
  ASSERT_TRUE(opened.value->Queue().WaitEmpty(60s));
  opened.value->Stop();
  ASSERT_GE(delivered.size(), handedOver);
  // The kill can fall between storing an event and reporting it. With 3000 lines reported, 3000 or
  // 3001 deliveries are right.
  ASSERT_LE(delivered.size(), handedOver + 1) << "at most the one append under way besides";
  // Transaction numbers count up from 0, so comparing them with the index finds gaps, repeats and
  // swapped events alike.
  for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], std::to_string(i));
}

}  // namespace
}  // namespace zendrels::spool

namespace zendrels::spool {
namespace {

// A disk with no room left: a small tmpfs filled to the brim. Mounting needs root, which
// the suite's own runs have; elsewhere the test is skipped.
struct FullDisk {
  std::string root;     // the spool folder lives below it
  std::string skipWhy;  // set when it cannot be had here

  explicit FullDisk(const std::string& base) : root(base + "/fs") {
    fs::create_directories(root);
    if (::geteuid() != 0) {
      skipWhy = "mounting a tmpfs needs root";
    } else if (::mount("zr-spool-test", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=256k,mode=700") != 0) {
      skipWhy = std::string("mount: ") + std::strerror(errno);
    } else {
      mounted = true;
    }
  }
  ~FullDisk() {
    Free();
    // Detaching works even if something below the mount is still in use, and it has to happen
    // before TearDown removes the folder.
    if (mounted) ::umount2(root.c_str(), MNT_DETACH);
  }
  void Fill() {
    const std::string filler = root + "/filler";
    // Closed when Fill returns. An open descriptor would keep the blocks in use after Free unlinks
    // the file.
    UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(4096, 'f');
    while (::write(fd.get(), block.data(), block.size()) >= 0) {
    }
    // Makes sure that the writes ended for lack of room and not for another reason.
    ASSERT_EQ(errno, ENOSPC);
    while (::write(fd.get(), "f", 1) >= 0) {  // and the bytes a whole block would not take
    }
  }
  void Free() { ::unlink((root + "/filler").c_str()); }

  bool mounted = false;
};

TEST_F(SpoolTest, OnAFullDiskNothingDeliveredIsSentAgainAfterARestart) {
  {
    FullDisk disk(dir_);
    if (!disk.skipWhy.empty()) GTEST_SKIP() << disk.skipWhy;
    const std::string dir = disk.root + "/spool";
    constexpr int kWaiting = 20;
    constexpr int kDroppedOnFull = 300;
    {
      // The waiting events are stored while there is still room; the disk is filled afterwards.
      auto s = Open(dir);
      for (int i = 0; i < kWaiting; ++i) {
        ASSERT_EQ(s->Append(Encode({"e", "/d", "x", "", {}, "t" + std::to_string(i)})), nullptr);
      }
    }
    std::mutex mu;
    std::vector<std::string> delivered;
    EventSpool::Deliver deliver = [&](const SpooledEvent& ev, std::stop_token) {
      std::lock_guard lock(mu);
      delivered.push_back(ev.txnID);
      return true;
    };
    out_->Take();
    disk.Fill();
    {
      auto opened = EventSpool::Open(dir, 64, deliver, log_, "t");
      ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
      // The agent takes what waits; what comes in meanwhile finds no room.
      for (int i = 0; i < kDroppedOnFull; ++i)
        opened.value->Keep({"e", "/d", "y", "", {}, "n"}, "n");
      ASSERT_TRUE(opened.value->Queue().WaitEmpty(20s));
      opened.value->Stop();
    }
    // A few may still fit in the file's last block; the rest are dropped.
    const std::string log = out_->Take();
    const int kept = static_cast<int>(CountOf(log, "spooled for later delivery"));
    EXPECT_LT(kept, kDroppedOnFull / 2);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kWaiting + kept));
      delivered.clear();
    }
    // Drops are told in a line or two, and every one of them is counted.
    const std::regex line(
        R"(\((\d+) dropped since the last such line\)|(\d+) more events could not be spooled)");
    std::size_t lines = 0;
    int counted = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      ++lines;
      counted += std::stoi((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    EXPECT_LE(lines, 2u) << log;
    EXPECT_EQ(counted, kDroppedOnFull - kept) << log;

    // The restart, still on the full disk: nothing delivered comes back.
    auto again = Open(dir);
    EXPECT_EQ(again->Size(), 0u) << out_->Take();
    again.reset();
    disk.Free();
  }
}

// One damaged byte costs the record it lies in, wherever in the record it lies; the
// records after it are kept, the skipped bytes logged with their count, and the next
// start meets no damage.
TEST_F(SpoolTest, DamagedRecordInTheMiddleCostsThatRecordOnly) {
  std::vector<std::string> all;
  // The payloads grow by 3 bytes, so the records differ in length: the one damaged below has 17 +
  // 8 = 25 bytes and runs from offset 73 to 98.
  for (int i = 0; i < 7; ++i)
    all.push_back("record-" + std::to_string(i) + std::string(i * 3, 'p'));
  const std::string pristine = dir_ + "/pristine";
  std::vector<std::uint64_t> starts;
  {
    auto s = Open(pristine);
    for (const auto& p : all) {
      starts.push_back(fs::file_size(pristine + "/" + kDataFile));
      ASSERT_EQ(s->Append(p), nullptr);
    }
  }
  const std::size_t victim = 3;
  const std::uint64_t from = starts[victim], to = starts[victim + 1];
  for (std::uint64_t at = from; at < to; ++at) {
    SCOPED_TRACE(at - from);
    const std::string d = dir_ + "/cut" + std::to_string(at);
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all);
    fs::copy(pristine + "/" + kDataFile, d);
    fs::copy(pristine + "/" + kConsumedFile, d);
    {
      std::fstream f(d + "/" + kDataFile, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      // XOR with a nonzero value changes the byte whatever it was. The seek that follows is
      // required when a file stream turns from reading to writing.
      const char c = static_cast<char>(f.get() ^ 0x5a);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(c);
    }
    std::vector<std::string> want = all;
    want.erase(want.begin() + victim);
    {
      auto s = Open(d);
      EXPECT_EQ(Drain(*s), want);
    }
    const std::string log = out_->Take();
    EXPECT_NE(log.find("skipped (" + std::to_string(to - from) + " bytes)"), std::string::npos)
        << log;
  }
  // Rewritten without the damage: a second start finds none.
  const std::string d = dir_ + "/cut" + std::to_string(from + 9);
  {
    std::fstream f(d + "/" + kDataFile, std::ios::in | std::ios::out | std::ios::binary);
    (void)f;
  }
  fs::remove_all(d);
  fs::create_directory(d);
  fs::permissions(d, fs::perms::owner_all);
  fs::copy(pristine + "/" + kDataFile, d);
  {
    std::fstream f(d + "/" + kDataFile, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(from + 9));
    f.put('\x01');
  }
  { auto s = Open(d); }
  // Drops the report of the first open, which met the damage, so that the final check sees the
  // second open alone.
  out_->Take();
  {
    auto s = Open(d);
    EXPECT_EQ(s->Size(), all.size() - 1);
  }
  EXPECT_EQ(out_->Take().find("WARN"), std::string::npos);
}

// A delivered position past the end of the file is no position of this file: logged, and
// every record kept.
TEST_F(SpoolTest, PositionPastTheEndIsLoggedAndKeepsTheRecords) {
  std::uint64_t firstEnd = 0;
  {
    auto s = Open();
    ASSERT_EQ(s->Append("kept"), nullptr);
    firstEnd = fs::file_size(Data());
    for (const char* p : {"b", "c"}) ASSERT_EQ(s->Append(p), nullptr);
    // "kept" and "b" are handled, which puts the position at 16 + 12 + 9 = 37. Cutting the file to
    // 28 bytes leaves it beyond the end, so "kept" comes back although it was popped.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(s->Pop(s->Peek().value.seq), nullptr);
  }
  fs::resize_file(Data(), firstEnd);
  out_->Take();
  auto s = Open();
  EXPECT_EQ(Drain(*s), std::vector<std::string>{"kept"});
  EXPECT_NE(out_->Take().find("lies past the end of the file"), std::string::npos);
}

// A position that points inside a record (a position file from elsewhere, say) costs that
// record only: the reader goes on at the next whole one.
TEST_F(SpoolTest, PositionInsideARecordKeepsTheRecordsAfterIt) {
  std::uint64_t second = 0;
  {
    auto s = Open();
    ASSERT_EQ(s->Append("first-record"), nullptr);
    second = fs::file_size(Data());
    for (const char* p : {"second-record", "third-record"}) ASSERT_EQ(s->Append(p), nullptr);
  }
  std::string head(16, '\0');
  std::ifstream(Data(), std::ios::binary).read(head.data(), 16);
  auto put64 = [](char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
  };
  std::string mark(64, '\0');
  // Both slots get the same position and a valid checksum, so the reader ends up inside the record
  // whichever slot it takes.
  for (int slot = 0; slot < 2; ++slot) {
    char* b = mark.data() + 32 * slot;
    put64(b, 100 + slot);
    std::memcpy(b + 8, head.data() + 8, 8);  // this file's epoch
    put64(b + 16, second + 5);               // inside the second record
    // The checksum covers the first 24 bytes of the slot and is stored right behind them, lowest
    // byte first.
    const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(b), 24));
    for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<char>(crc >> (8 * i));
  }
  std::ofstream(dir_ + "/" + kConsumedFile, std::ios::binary | std::ios::trunc) << mark;
  out_->Take();
  auto s = Open();
  EXPECT_EQ(Drain(*s), std::vector<std::string>{"third-record"});
  // The second record takes 8 + 13 bytes from offset 36 to 57. Starting at 41 leaves 16 bytes to
  // skip before the third.
  EXPECT_NE(out_->Take().find("skipped (" + std::to_string(8 + 13 - 5) + " bytes)"),
            std::string::npos);
}

}  // namespace
}  // namespace zendrels::spool
