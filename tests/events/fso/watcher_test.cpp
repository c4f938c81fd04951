#include "events/fso/watcher/watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

#include "events/fso/fake_source.h"
#include "events/fso/watcher/source.h"
#include "events/watcher_harness.h"

namespace zendrels::events::fso::watcher {
namespace {

TEST(OpTest, NameTable) {
  const struct {
    std::uint32_t value;
    const char* name;
  } cases[] = {{0, "CREATE"}, {1, "WRITE"},
               {2, "REMOVE"}, {3, "RENAME"},
               {4, "CHMOD"},  {5, "MOVE"},
               {6, "???"},    {std::numeric_limits<std::uint32_t>::max(), "???"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<Op>(c.value)), c.name) << c.value;
}

TEST(ChangeRecordTest, TextForm) {
  auto file = [](std::string name, bool dir) {
    FileInfo info;
    info.name = std::move(name);
    info.isDir = dir;
    return info;
  };
  const struct {
    Event event;
    const char* want;
  } cases[] = {
      {{Op::kWrite, "/tmp/a.txt", file("a.txt", false)}, R"(FILE "a.txt" WRITE [/tmp/a.txt])"},
      {{Op::kMove, "/srv/d", file("d", true)}, R"(DIRECTORY "d" MOVE [/srv/d])"},
      {{static_cast<Op>(42), "/x", file("x", false)}, R"(FILE "x" ??? [/x])"},
      {{Op::kCreate, "/q", file("say \"hi\"\n", false)}, R"(FILE "say \"hi\"\n" CREATE [/q])"},
      {{Op::kRemove, "/gone", std::nullopt}, "???"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.String(), c.want);
}

TEST(ChangeRecordTest, AccessorsForwardToFileInfo) {
  FileInfo info{"a", 12, 0644, Time{1700000000, 5}, true, 7};
  const Event with{Op::kChmod, "/a", info};
  EXPECT_TRUE(with.IsDir());
  EXPECT_EQ(with.Name(), "a");
  EXPECT_EQ(with.Size(), 12);
  EXPECT_EQ(with.Mode(), 0644u);
  EXPECT_EQ(with.ModTime(), (Time{1700000000, 5}));
  EXPECT_EQ(std::any_cast<int>(with.Sys()), 7);

  const Event without{Op::kChmod, "/a", std::nullopt};
  EXPECT_FALSE(without.IsDir());
  EXPECT_EQ(without.Size(), 0);
  EXPECT_TRUE(without.ModTime().IsZero());
  EXPECT_FALSE(without.Sys().has_value());
}

TEST(WatcherTest, InertOperationsSucceedAndReportNothing) {
  auto w = New();
  EXPECT_EQ(w->Init(), nullptr);
  EXPECT_EQ(w->Start(std::chrono::milliseconds(10), "zendrel-plugin"), nullptr);
  EXPECT_EQ(w->AddRecursive("/var/log"), nullptr);
  w->SetMaxEvents(5);
  w->FilterOps({Op::kCreate, Op::kWrite});
  w->Close();
  // Unbuffered queues that nothing feeds.
  EXPECT_EQ(w->Event.Capacity(), 0u);
  EXPECT_EQ(w->Error.Capacity(), 0u);
  EXPECT_FALSE(w->Event.TryTake().has_value());
  EXPECT_FALSE(w->Error.TryTake().has_value());
  EXPECT_FALSE(w->Event.Closed());
}

// One read of the kernel's notices: names lose their padding, and a notice whose name runs
// past the read (or a stray tail) becomes one overflow, so the watcher looks again.
TEST(DecodeInotifyTest, WholeNoticesAndWhatCannotBePlaced) {
  auto notice = [](int wd, std::uint32_t mask, std::uint32_t cookie, std::string name,
                   std::uint32_t len) {
    inotify_event ev{};
    ev.wd = wd;
    ev.mask = mask;
    ev.cookie = cookie;
    ev.len = len;
    std::string out(reinterpret_cast<const char*>(&ev), sizeof ev);
    if (len < 4096) name.resize(len, '\0');  // the kernel pads names with NULs
    return out + name;
  };
  const std::string two = notice(1, IN_CREATE, 0, "new.txt", 16) + notice(2, IN_IGNORED, 0, "", 0);
  struct Case {
    std::string name;
    std::string read;
    std::vector<std::tuple<int, std::uint32_t, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"whole", two, {{1, IN_CREATE, "new.txt"}, {2, IN_IGNORED, ""}}},
      {"name past the end",
       two + notice(3, IN_DELETE, 0, "gone", 16).substr(0, sizeof(inotify_event) + 4),
       {{1, IN_CREATE, "new.txt"}, {2, IN_IGNORED, ""}, {-1, IN_Q_OVERFLOW, ""}}},
      {"stray tail",
       two + "xyz",
       {{1, IN_CREATE, "new.txt"}, {2, IN_IGNORED, ""}, {-1, IN_Q_OVERFLOW, ""}}},
      {"length beyond any read",
       notice(1, IN_MODIFY, 0, "", 0xffffffffu).substr(0, sizeof(inotify_event)),
       {{-1, IN_Q_OVERFLOW, ""}}},
  };
  for (const auto& c : cases) {
    std::vector<RawEvent> got;
    DecodeInotify(c.read, got);
    std::vector<std::tuple<int, std::uint32_t, std::string>> seen;
    for (const auto& ev : got) seen.emplace_back(ev.wd, ev.mask, ev.name);
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(OpFromMaskTest, KernelNoticeToKind) {
  const struct {
    std::uint32_t mask;
    std::optional<Op> want;
  } cases[] = {
      {IN_CREATE, Op::kCreate},
      {IN_CREATE | IN_ISDIR, Op::kCreate},
      {IN_MODIFY, Op::kWrite},
      {IN_CLOSE_WRITE, Op::kWrite},
      {IN_DELETE, Op::kRemove},
      {IN_DELETE | IN_ISDIR, Op::kRemove},
      {IN_MOVED_FROM, Op::kRename},
      {IN_MOVED_TO | IN_ISDIR, Op::kMove},
      {IN_ATTRIB, Op::kChmod},
      {IN_ATTRIB | IN_ISDIR, Op::kChmod},
      // About the watch rather than a change: the parent's notice reports the change.
      {IN_DELETE_SELF, std::nullopt},
      {IN_MOVE_SELF, std::nullopt},
      {IN_IGNORED, std::nullopt},
      {IN_Q_OVERFLOW, std::nullopt},
      {IN_UNMOUNT, std::nullopt},
      {IN_OPEN, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OpFromMask(c.mask), c.want) << std::hex << c.mask;
}

// ---------------------------------------------------------------------------------------
// The live watcher on a stand-in source, over a real directory tree:
//   root/a        added, with a/sub, a/.hidden and a/link -> root/b (not followed)
//   root/b        added
//   root/gone/c   added before it exists; awaited from root

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for one wait. A passing test goes on as soon as the record arrives, so a generous
// value costs time just when something fails.
constexpr auto kDeadline = 10s;

// SetUp builds the tree but starts no watcher, because some tests must set a limit, a filter or a
// log capture before that.
class LiveWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zr-watch-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(P("a/sub"));
    fs::create_directories(P("a/.hidden"));
    fs::create_directories(P("b"));
    fs::create_directory_symlink(P("b"), P("a/link"));
  }
  void TearDown() override {
    // The watcher is stopped before its tree is deleted, so it doesn't walk directories that are
    // just being removed. The pointer is null when a test ended before making one.
    if (w_) w_->Close();
    fs::remove_all(root_);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // A started watcher on the three paths; a window long enough that pushes made one
  // after another land in it.
  void StartWatcher(std::chrono::milliseconds window = 1s) {
    w_ = std::make_unique<Watcher>(kernel_.Source());
    ASSERT_EQ(w_->Init(), nullptr);
    // "a/" keeps its slash on purpose: records must carry the path as it was added, so tests using
    // this helper expect P("a/") and not P("a").
    for (const char* rel : {"a/", "b", "gone/c"}) ASSERT_EQ(w_->AddRecursive(P(rel)), nullptr);
    ASSERT_EQ(w_->Start(window, "zendrel-plugin"), nullptr);
  }

  // Looks up the descriptor at the moment of the call, so the directory must already be watched.
  // An empty dir stands for the root itself, since P("") would end in a slash. An empty name suits
  // notices about the watched directory itself, such as IN_DELETE_SELF.
  RawEvent In(const std::string& dir, std::uint32_t mask, const std::string& name = "") {
    const int wd = kernel_.Wd(dir.empty() ? root_ : P(dir));
    EXPECT_GE(wd, 0) << dir << " is not watched";
    return RawEvent{wd, mask, 0, name};
  }

  // The next change record's path, or "none" when nothing came by the deadline.
  std::string NextPath(Op* op = nullptr) {
    auto got = w_->Event.TakeFor(kDeadline);
    if (got.status != ChanStatus::kOk) return "none";
    if (op) *op = got.value->Op;
    return got.value->Path;
  }

  std::string root_;
  // Declared before the watcher, so it is destroyed after it and outlives the thread that reads
  // from it.
  FakeKernel kernel_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(LiveWatcherTest, WalksTreesWithHiddenEntriesButNotThroughLinks) {
  StartWatcher();
  for (const char* dir : {"a", "a/sub", "a/.hidden", "b"}) EXPECT_GE(kernel_.Wd(P(dir)), 0) << dir;
  EXPECT_EQ(kernel_.Wd(P("a/link")), -1);
  EXPECT_GE(kernel_.Wd(root_), 0) << "the missing path is awaited from its nearest parent";
  // Four directories in the added trees plus the root, which is watched for the sake of gone/c.
  EXPECT_EQ(w_->Watches(), 5u);
}

TEST_F(LiveWatcherTest, ChangesUnderOnePathWithinTheWindowGiveOneRecord) {
  StartWatcher();
  const auto pushed = std::chrono::steady_clock::now();
  kernel_.Push({In("a", IN_CREATE, "f"), In("a/sub", IN_MODIFY, "g")});
  kernel_.Push({In("a/.hidden", IN_ATTRIB, "h"), In("b", IN_CREATE, "x"),
                // Beside the added paths, under the parent that awaits the missing one.
                In("", IN_MODIFY, "elsewhere")});
  kernel_.Push({In("a", IN_DELETE, "f")});
  const auto spread = std::chrono::steady_clock::now() - pushed;
  Op op{};
  EXPECT_EQ(NextPath(&op), P("a/")) << "the path as added";
  EXPECT_EQ(op, Op::kRemove) << "the latest kind of change";
  EXPECT_EQ(NextPath(), P("b"));
  if (spread >= 1s) GTEST_SKIP() << "the machine stalled longer than the window";
  // Had anything else been reported, it would come before this.
  kernel_.Push({In("b", IN_MODIFY, "x")});
  EXPECT_EQ(NextPath(), P("b"));
}

TEST_F(LiveWatcherTest, NewDirectoriesAreWatchedWithTheirContent) {
  StartWatcher(0ms);
  // Both levels exist before the notice is pushed, and just the outer one is announced. The inner
  // one can be found only by walking the new directory.
  fs::create_directories(P("a/new/inner"));
  kernel_.Push({In("a", IN_CREATE | IN_ISDIR, "new")});
  EXPECT_EQ(NextPath(), P("a/"));
  ASSERT_GE(kernel_.Wd(P("a/new/inner")), 0);
  kernel_.Push({In("a/new/inner", IN_MODIFY, "f")});
  EXPECT_EQ(NextPath(), P("a/"));

  // A directory moved out is let go; its later notices are not ours. Its neighbours whose
  // names begin like it, sorted on either side of its own tree, stay watched.
  fs::create_directories(P("a/new-x"));
  // In byte order '-' comes before '/' and '/' before 'e', so a/new-x sorts before a/new/inner and
  // a/newer after it. Dropping by the bare prefix "a/new" would lose both neighbours.
  fs::create_directories(P("a/newer/y"));
  kernel_.Push({In("a", IN_CREATE | IN_ISDIR, "new-x"), In("a", IN_CREATE | IN_ISDIR, "newer")});
  EXPECT_EQ(NextPath(), P("a/"));
  // Saved now because the lookup gives -1 once the directory is let go, and the late notice below
  // needs the old number.
  const int inner = kernel_.Wd(P("a/new/inner"));
  kernel_.Push({In("a", IN_MOVED_FROM | IN_ISDIR, "new")});
  EXPECT_EQ(NextPath(), P("a/"));
  EXPECT_EQ(kernel_.Wd(P("a/new/inner")), -1);
  EXPECT_EQ(kernel_.Wd(P("a/new")), -1);
  for (const char* kept : {"a/new-x", "a/newer", "a/newer/y", "a/sub"}) {
    EXPECT_GE(kernel_.Wd(P(kept)), 0) << kept;
  }
  kernel_.Push({RawEvent{inner, IN_MODIFY, 0, "f"}, In("b", IN_MODIFY, "x")});
  EXPECT_EQ(NextPath(), P("b"));
}

TEST_F(LiveWatcherTest, RemovedPathIsReportedAsErrorAndWatchedAgainWhenBack) {
  StartWatcher(0ms);
  fs::remove(P("b"));
  kernel_.Push({In("b", IN_DELETE_SELF), In("b", IN_IGNORED)});
  auto err = w_->Error.TakeFor(kDeadline);
  ASSERT_EQ(err.status, ChanStatus::kOk);
  EXPECT_EQ(ErrorText(*err.value), P("b"));

  fs::create_directories(P("b/d"));
  kernel_.Push({In("", IN_CREATE | IN_ISDIR, "b")});
  Op op{};
  EXPECT_EQ(NextPath(&op), P("b"));
  EXPECT_EQ(op, Op::kCreate);
  ASSERT_GE(kernel_.Wd(P("b/d")), 0) << "the new tree is watched";
  kernel_.Push({In("b/d", IN_MODIFY, "x")});
  EXPECT_EQ(NextPath(), P("b"));
  EXPECT_FALSE(w_->Error.TryTake().has_value()) << "one removal, one error";
}

TEST_F(LiveWatcherTest, MissingPathIsFollowedDownUntilItAppears) {
  StartWatcher(0ms);
  fs::create_directory(P("gone"));
  kernel_.Push({In("", IN_CREATE | IN_ISDIR, "gone")});
  ASSERT_TRUE(zendrels::testing::Eventually([&] { return kernel_.Wd(P("gone")) >= 0; }))
      << "awaited one level further down";
  fs::create_directories(P("gone/c/d"));
  kernel_.Push({In("gone", IN_CREATE | IN_ISDIR, "c")});
  Op op{};
  EXPECT_EQ(NextPath(&op), P("gone/c"));
  EXPECT_EQ(op, Op::kCreate);
  EXPECT_GE(kernel_.Wd(P("gone/c/d")), 0);
  EXPECT_FALSE(w_->Error.TryTake().has_value()) << "never there, so never removed";
}

TEST_F(LiveWatcherTest, OverflowGivesOneRecordPerPathAndOneWarning) {
  zendrels::testing::LogCapture log;
  StartWatcher(0ms);
  const char* kWarn = "fso notice queue overflowed";
  // An overflow belongs to no single watch, hence descriptor -1. Since any notice may have been
  // lost, each added path is reported, even gone/c, which doesn't exist.
  kernel_.Push({In("a", IN_MODIFY, "f"), RawEvent{-1, IN_Q_OVERFLOW, 0, ""}});
  std::set<std::string> got;
  // Collected in a set because the order among the paths is not part of the check.
  for (int i = 0; i < 3; ++i) got.insert(NextPath());
  EXPECT_EQ(got, (std::set<std::string>{P("a/"), P("b"), P("gone/c")}));
  EXPECT_EQ(log.Count(kWarn), 1u) << log.Text();
  EXPECT_EQ(log.Count("WARN"), 1u) << log.Text();
  for (const char* rel : {"a/", "b", "gone/c"}) {
    // The quotes are part of the search, so the whole path must match and not just the start of a
    // longer one.
    EXPECT_TRUE(log.Contains("\"" + P(rel) + "\"")) << "names the configured path " << rel;
  }
  EXPECT_TRUE(log.Contains("walked again")) << log.Text();
  kernel_.Push({In("b", IN_MODIFY, "x")});
  EXPECT_EQ(NextPath(), P("b")) << "nothing more than one each";

  // Another overflow at once: the paths are walked and reported again, the warning is not
  // repeated.
  kernel_.Push({RawEvent{-1, IN_Q_OVERFLOW, 0, ""}});
  got.clear();
  for (int i = 0; i < 3; ++i) got.insert(NextPath());
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(log.Count(kWarn), 1u) << log.Text();
}

TEST_F(LiveWatcherTest, DrainOfANeverEmptySourceEndsWhenStopped) {
  StartWatcher(0ms);
  // Notices of a watch nobody holds: read and dropped, so the reader only drains.
  kernel_.Flood(RawEvent{1 << 20, IN_MODIFY, 0, "f"});
  // Waits until many reads have been made, so that Close arrives while the reader is busy draining
  // and not before it has begun.
  ASSERT_TRUE(kernel_.WaitForReads(200, kDeadline));
  w_->Close();
  EXPECT_FALSE(kernel_.Open());
  EXPECT_LE(kernel_.ReadsAfterWake(), 1u) << "at most the read under way when the stop came";
}

TEST_F(LiveWatcherTest, FilteredKindsAndTheRecordCap) {
  w_ = std::make_unique<Watcher>(kernel_.Source());
  ASSERT_EQ(w_->Init(), nullptr);
  for (const char* rel : {"a", "b"}) ASSERT_EQ(w_->AddRecursive(P(rel)), nullptr);
  w_->FilterOps({Op::kWrite});
  w_->SetMaxEvents(1);
  ASSERT_EQ(w_->Start(1ms, "zendrel-plugin"), nullptr);
  kernel_.Push({In("a", IN_CREATE, "f"), In("b", IN_MODIFY, "x")});
  EXPECT_EQ(NextPath(), P("b")) << "the creation under a is not asked for";
  // Two paths due at once with a cap of one: both come, one per interval.
  kernel_.Push({In("a", IN_MODIFY, "f"), In("b", IN_MODIFY, "x")});
  EXPECT_EQ(NextPath(), P("a"));
  EXPECT_EQ(NextPath(), P("b"));
}

TEST_F(LiveWatcherTest, WatchLimitWarnsOnceAndTheRestKeepsWorking) {
  zendrels::testing::LogCapture log;
  // The trees and the root need five watches, so a limit of three is reached during start-up.
  // StartWatcher still expects nullptr from each call: running out is a warning, not a failure.
  kernel_.SetLimit(3);
  StartWatcher(0ms);
  EXPECT_EQ(log.Count("fso watch limit reached at "), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("the kernel allows 3 watches per user")) << log.Text();
  EXPECT_EQ(kernel_.Watches(), 3u);
  kernel_.Push({In("a", IN_MODIFY, "f")});
  EXPECT_EQ(NextPath(), P("a/"));
}

TEST_F(LiveWatcherTest, CloseEndsTheThreadAndTheSourceEvenWhileReporting) {
  StartWatcher(0ms);
  EXPECT_TRUE(kernel_.Open());
  kernel_.Push({In("a", IN_MODIFY, "f")});  // a record nobody takes
  // Must return although a record may be waiting for a taker on the unbuffered queue. The second
  // Close and the calls after it must do no harm and report no error.
  w_->Close();
  EXPECT_FALSE(kernel_.Open());
  w_->Close();
  EXPECT_EQ(w_->AddRecursive(P("b")), nullptr);
  EXPECT_EQ(w_->Start(1ms, "zendrel-plugin"), nullptr);
  EXPECT_FALSE(w_->Event.TakeFor(50ms).value.has_value()) << "nothing runs after Close";
}

}  // namespace
}  // namespace zendrels::events::fso::watcher
