/*
 * Runs RotatingWriter on real files in a temporary directory and judges it by what ends up on
 * disk: file names, sizes, permission bits and unzipped content. Backups are compressed in the
 * background, so the tests call WaitIdle before they inspect finished .gz files; one test
 * deliberately looks while that work is still going on. Small helpers plant, read and unzip files
 * without going through the writer, which keeps the expectations independent of it. The last test
 * drives the writer through a logger from several threads.
 */
#include "common/logger/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "support/files.h"

namespace zendrels::logger {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using rotating_detail::BackupTimeText;
using rotating_detail::ParseBackupTime;

// An upper bound for WaitIdle, not a pause; its result is asserted, so compression that never
// finishes shows up as a test failure.
constexpr auto kIdle = chr::seconds(30);
// Used with regex_match, so the whole name must fit: a plain .log backup or an unfinished
// .log.gz.tmp does not pass.
const std::regex kBackupGz(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)");

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zr-rotate-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  // Names in the directory, sorted (backup names sort by their time).
  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order. Since '-' sorts before '.', every "app-..." backup
    // comes ahead of "app.log", which tests rely on when they take names[0] as the backup or
    // names.back() as the live file.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Names() const { return Names(dir_); }

  fs::path dir_;
};

using zendrels::testing::Slurp;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the data
// is in place before a writer opens the file.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Reads through zlib, which passes data without a gzip header through unchanged; a correct result
// here does not prove the file is compressed, and GzipAccepts covers that.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // The loop ends on 0 at the end of the data and on -1 for a read or format error.
  EXPECT_EQ(n, 0) << path;
  gzclose(f);
  return out;
}

bool GzipAccepts(const std::string& path) {
  const std::string cmd = "gzip -t '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

// Drops the file type bits and keeps the permission, setuid, setgid and sticky bits. If stat
// fails, the failure is recorded and the zeroed struct yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A line of exactly 100 bytes carrying its number.
std::string NumberedLine(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "line %04d ", i);
  std::string s(head);
  s.resize(99, 'x');
  return s + '\n';
}

TEST(BackupTime, TextRoundTripsAndMalformedTextIsRejected) {
  const auto t = chr::sys_days(chr::year(2024) / 3 / 5) + chr::hours(7) + chr::minutes(8) +
                 chr::seconds(9) + chr::milliseconds(10);
  // The extra 999 microseconds must vanish: the text is cut to milliseconds, not rounded up to
  // .011.
  EXPECT_EQ(BackupTimeText(t + chr::microseconds(999)), "2024-03-05T07-08-09.010");
  chr::system_clock::time_point back;
  ASSERT_TRUE(ParseBackupTime("2024-03-05T07-08-09.010", back));
  EXPECT_EQ(back, t);
  // Covers missing milliseconds, wrong punctuation and a stray letter, but also February 30 and
  // hour 24, which have the right shape and fail only on their range.
  for (const char* bad :
       {"2024-03-05T07-08-09", "2024-03-05T07:08:09.010", "2024-02-30T07-08-09.010",
        "2024-03-05T24-08-09.010", "2024-03-05T07-08-09.01x", ""}) {
    EXPECT_FALSE(ParseBackupTime(bad, back)) << bad;
  }
}

TEST_F(RotatingWriterTest, RotatesIntoCompressedBackupsAndKeepsTheNewest) {
  RotatingWriter w({Path("app.log"), 1000, 3, 0, true});
  // Ten lines fill a file exactly; sixty make five rotations, mostly within one
  // millisecond, so backup names must stay distinct on their own.
  for (int i = 1; i <= 60; ++i) ASSERT_EQ(w.Write(NumberedLine(i)), nullptr) << i;
  ASSERT_TRUE(w.WaitIdle(kIdle));
  ASSERT_EQ(w.Close(), nullptr);

  const auto names = Names();
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names.back(), "app.log");
  std::string kept;
  // Joins the backups in name order and then the live file, so the comparison below also proves
  // that name order is writing order.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string path = Path(names[i]);
    EXPECT_TRUE(std::regex_match(names[i], kBackupGz)) << names[i];
    EXPECT_TRUE(GzipAccepts(path)) << names[i];
    EXPECT_EQ(ModeOf(path), 0644u);
    const std::string content = Gunzip(path);
    EXPECT_EQ(content.size(), 1000u) << names[i];
    kept += content;
  }
  kept += Slurp(Path("app.log"));
  std::string want;
  for (int i = 21; i <= 60; ++i) want += NumberedLine(i);
  EXPECT_EQ(kept, want);
}

TEST_F(RotatingWriterTest, NeverMoreBackupsThanTheCountEvenWhileCompressing) {
  RotatingWriter w({Path("app.log"), 1000, 3, 0, true});
  // Every backup, whether plain, compressed or being compressed, by the name it came with.
  auto backups = [&] {
    std::set<std::string> out;
    for (std::string name : Names()) {
      if (name == "app.log") continue;
      // The order matters: "x.log.gz.tmp" first loses .tmp, then .gz, and ends as "x.log". The
      // other way round it would stop at "x.log.gz" and be counted as a separate backup.
      for (std::string_view suffix : {".tmp", ".gz"}) {
        if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
      }
      out.insert(name);
    }
    return out.size();
  };
  // The background compression runs all along; the count holds after every write.
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(w.Write(NumberedLine(i)), nullptr) << i;
    ASSERT_LE(backups(), 3u) << "after line " << i;
  }
  ASSERT_TRUE(w.WaitIdle(kIdle));
  EXPECT_EQ(backups(), 3u);
  for (const auto& name : Names()) {
    if (name != "app.log") {
      EXPECT_TRUE(std::regex_match(name, kBackupGz)) << name;
    }
  }
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileOnlyWhenTheWriteFits) {
  struct Case {
    std::size_t existing, write;
    bool rotated;
  };
  // The limit of 100 is inclusive: 50 + 50 still appends, 50 + 51 = 101 rotates first, and the old
  // content becomes the backup.
  for (const auto& c : std::vector<Case>{{50, 40, false}, {50, 50, false}, {50, 51, true}}) {
    SCOPED_TRACE(std::to_string(c.existing) + "+" + std::to_string(c.write));
    const fs::path sub = dir_ / std::to_string(c.write);
    fs::create_directory(sub);
    const std::string file = (sub / "app.log").string();
    const std::string old(c.existing, 'o'), add(c.write, 'n');
    Spit(file, old);
    RotatingWriter w({file, 100, 5, 0, true});
    ASSERT_EQ(w.Write(add), nullptr);
    ASSERT_TRUE(w.WaitIdle(kIdle));
    const auto names = Names(sub);
    if (c.rotated) {
      ASSERT_EQ(names.size(), 2u);
      EXPECT_TRUE(std::regex_match(names[0], kBackupGz)) << names[0];
      EXPECT_EQ(Gunzip((sub / names[0]).string()), old);
      EXPECT_EQ(Slurp(file), add);
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"app.log"});
      EXPECT_EQ(Slurp(file), old + add);
    }
  }
}

TEST_F(RotatingWriterTest, RefusesAWriteLongerThanTheLimit) {
  RotatingWriter w({Path("app.log"), 100, 5, 0, true});
  const Err err = w.Write(std::string(101, 'x'));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "write length 101 exceeds maximum file size 100");
  // The refusal comes before the file is created and leaves the writer usable, as the 100-byte
  // write that follows shows.
  EXPECT_FALSE(fs::exists(Path("app.log")));
  EXPECT_EQ(w.Write(std::string(100, 'y')), nullptr);
  EXPECT_EQ(Slurp(Path("app.log")), std::string(100, 'y'));
}

TEST_F(RotatingWriterTest, MakesDirectoriesAndCarriesTheFileModeAcrossRotation) {
  // umask can be read only by setting it, so it is set to 0 and restored at once. It applies to
  // the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string file = Path("a/b/app.log");
  RotatingWriter w({file, 10, 5, 0, true});
  ASSERT_EQ(w.Write("12345\n"), nullptr);
  // New directories are subject to the umask: with 077, for example, 0744 becomes 0700.
  EXPECT_EQ(ModeOf(Path("a")), 0744u & ~mask);
  EXPECT_EQ(ModeOf(Path("a/b")), 0744u & ~mask);
  EXPECT_EQ(ModeOf(file), 0644u);

  // The mode changes behind the writer's back. The next 6 bytes would make 12, over the limit of
  // 10, so the file rotates, and both the new file and the compressed backup must take over 0600.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(w.Write("67890\n"), nullptr);  // rotates
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_TRUE(w.WaitIdle(kIdle));
  const auto names = Names(dir_ / "a/b");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(ModeOf(Path("a/b/" + names[0])), 0600u);
}

TEST_F(RotatingWriterTest, FirstOpeningTidiesEarlierBackups) {
  // Built from the current time so that these backups stay within the age limit whenever the test
  // runs.
  const std::string recent = "app-" + BackupTimeText(chr::system_clock::now() - chr::hours(1));
  const std::string interrupted = "app-" + BackupTimeText(chr::system_clock::now() - chr::hours(2));
  Spit(Path("app-2001-02-03T04-05-06.007.log"), "too old\n");
  Spit(Path("app-2001-02-03T04-05-06.008.log.gz"), "too old\n");
  Spit(Path(recent + ".log"), "recent\n");
  // Left by a run that stopped between renaming the .gz into place and removing the
  // original: the .gz is complete and wins.
  Spit(Path(interrupted + ".log"), "original\n");
  // Deliberately not gzip data: finding this text unchanged at the end shows that the .gz was not
  // made again from the original.
  Spit(Path(interrupted + ".log.gz"), "complete");
  Spit(Path("app-notatime.log"), "other\n");
  Spit(Path("other-2001-02-03T04-05-06.007.log"), "other\n");
  // Left by a run that stopped in the middle of a compression.
  Spit(Path("app-" + BackupTimeText(chr::system_clock::now() - chr::hours(3)) + ".log.gz.tmp"),
       "half a gzip");

  // The fourth option, 30, is the age limit that removes the 2001 backups; the other tests pass 0
  // there.
  RotatingWriter w({Path("app.log"), 1000, 5, 30, true});
  ASSERT_EQ(w.Write("x\n"), nullptr);
  ASSERT_TRUE(w.WaitIdle(kIdle));

  const std::vector<std::string> want = {interrupted + ".log.gz", recent + ".log.gz",
                                         "app-notatime.log", "app.log",
                                         "other-2001-02-03T04-05-06.007.log"};
  auto got = Names();
  auto sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(got, sorted_want);
  EXPECT_EQ(Gunzip(Path(recent + ".log.gz")), "recent\n");
  EXPECT_EQ(Slurp(Path(interrupted + ".log.gz")), "complete");
}

TEST_F(RotatingWriterTest, ConcurrentLoggedLinesAreNeverTorn) {
  auto writer =
      std::make_shared<RotatingWriter>(RotatingOptions{Path("app.log"), 4096, 0, 0, true});
  Config c;
  c.Name = "rotating-concurrent";
  c.ServiceName = "SVC";
  c.Destination = DestinationDiscard();
  auto r = Update(c);
  ASSERT_TRUE(r.ok()) << ErrorText(r.err);
  r.value->SetWriter(writer);

  constexpr int kWorkers = 4, kLines = 300;
  {
    // Leaving this block joins the jthreads, so all logging is over before WaitIdle and Close are
    // called.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kWorkers; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Padding of 0 to 49 characters varies the line length, so files fill up at different
          // points.
          r.value->Info("tag", "worker %d line %d %s", t, i,
                        std::string(static_cast<std::size_t>(i % 50), 'p'));
        }
      });
    }
  }
  ASSERT_TRUE(writer->WaitIdle(kIdle));
  ASSERT_EQ(writer->Close(), nullptr);

  // The pattern contains this source file's name, so renaming the file means changing it too.
  const std::regex line_re(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \S+ SVC tag rotating_writer_test\.cpp:\d+: )"
      R"(INFO   worker (\d) line (\d+) p*$)");
  // A repeated pair fails to insert, and the final size of 4 * 300 = 1200 shows that no line was
  // lost.
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& name : Names()) {
    const std::string path = Path(name);
    std::string content;
    if (name == "app.log") {
      content = Slurp(path);
    } else {
      ASSERT_TRUE(std::regex_match(name, kBackupGz)) << name;
      content = Gunzip(path);
    }
    ++files;
    EXPECT_LE(content.size(), 4096u) << name;
    ASSERT_FALSE(content.empty()) << name;
    EXPECT_EQ(content.back(), '\n') << name;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << name << ": " << line;
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line;
    }
  }
  // 1200 lines of over 60 bytes pass 72000 bytes, far more than ten files of 4096. That they all
  // survive shows that a backup count of 0 sets no limit.
  EXPECT_GT(files, 10);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWorkers * kLines));
}

}  // namespace
}  // namespace zendrels::logger
