/*
 * Checks how unit file text becomes service settings, first as pure grammar and then through whole
 * service snapshots. The grammar tests feed literal text to the parsing helpers and compare exact
 * strings. The resolver tests write unit files under a scratch root, let a fake systemctl list the
 * unit, and read the account back from the snapshot's LogOnAs. Each of them passes one memo to
 * successive snapshots, so the order of calls matters: what a later call looks at or logs depends
 * on the earlier ones.
 */
#include "events/service/unit_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "events/fso/fake_source.h"
#include "events/service/inventory.h"
#include "support/count.h"
#include "test_support.h"

namespace zendrels::events::service {
namespace {

using namespace testing;
using Settings_ = std::vector<std::pair<std::string, std::string>>;

// Keeps the settings in callback order and keeps repeated keys, which a map would merge. The views
// are copied into strings, so the result does not depend on the lifetime of the text.
Settings_ SettingsOf(std::string_view text) {
  Settings_ out;
  ForEachUnitSetting(text, [&](std::string_view k, std::string_view v) {
    out.emplace_back(std::string(k), std::string(v));
  });
  return out;
}

TEST(UnitFileGrammar, LinesToSettings) {
  // Blanks are compared exactly. In the second case, the blank before the backslash, the one
  // replacing it and the two leading the next line make four between /bin/a and b.
  const struct {
    const char* name;
    std::string text;
    Settings_ want;
  } cases[] = {
      {"a continued line goes on in the next, its backslash a blank",
       "ExecStart=/bin/sh -c \\\n\"exec sleep 1\"\nUser=u\n",
       {{"ExecStart", "/bin/sh -c  \"exec sleep 1\""}, {"User", "u"}}},
      {"over several lines, leading blanks kept, comments in between skipped",
       "ExecStart=/bin/a \\\n  b \\\n# not here\n; nor here\n  c\n",
       {{"ExecStart", "/bin/a    b    c"}}},
      {"an escaped backslash at the end does not continue",
       "ExecStart=/bin/a \\\\\nUser=u\n",
       {{"ExecStart", "/bin/a \\\\"}, {"User", "u"}}},
      {"a continued last line still counts", "User=a\\", {{"User", "a"}}},
      {"a continued line ends at an empty line",
       "User=a\\\n\nType=simple\n",
       {{"User", "a"}, {"Type", "simple"}}},
      {"comments, headings and lines without = are no settings; CRLF ends lines",
       "\xEF\xBB\xBF[Service]\r\n# User=x\r\n  ; Type=y\r\nnonsense\r\n=v\r\nUser = z \r\n",
       {{"User", "z"}}},
      {"a value keeps its own = signs",
       "ExecStart=/bin/x --a=b c=d\n",
       {{"ExecStart", "/bin/x --a=b c=d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsOf(c.text), c.want);
  }
  // The result does not tell whether a setting was found: a lone line end yields none and still
  // gives true, while empty text gives false.
  EXPECT_FALSE(ForEachUnitSetting("", [](auto, auto) {}));
  EXPECT_TRUE(ForEachUnitSetting("\n", [](auto, auto) {}));
}

// A semicolon ends the command only as an unquoted, unescaped word of its own, so "x ; /bin/b" is
// cut and "x;y" is not. An unterminated quote takes in the rest of the value.
TEST(UnitFileGrammar, FirstCommandOfAValue) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/bin/a x ; /bin/b", "/bin/a x"},
      {"/bin/a \"x ; y\" ';' \\; z", "/bin/a \"x ; y\" ';' \\; z"},
      {"/bin/a x;y", "/bin/a x;y"},
      {";", ""},
      {"  /bin/a  ", "/bin/a"},
      {"/bin/a \"unterminated ; x", "/bin/a \"unterminated ; x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FirstCommand(in), want) << in;
}

// The capital forms unescape: in dev-sda\x2d1 the dash becomes a slash and \x2d a dash, giving
// dev/sda-1. %j is what follows the prefix's last dash, and %f falls back to the prefix when there
// is no instance. Unlisted specifiers and a lone final % stay as written.
TEST(UnitFileGrammar, Specifiers) {
  const struct {
    std::string_view value, unit, want;
  } cases[] = {
      {"%n|%N|%p|%P|%i|%I|%j|%J|%f", "a-b@dev-sda\\x2d1.service",
       "a-b@dev-sda\\x2d1.service|a-b@dev-sda\\x2d1|a-b|a/b|dev-sda\\x2d1|dev/sda-1|b|b|/dev/"
       "sda-1"},
      {"%n|%N|%p|%i|%j|%f", "foo-bar.service", "foo-bar.service|foo-bar|foo-bar||bar|/foo/bar"},
      {"%f", "x@-.service", "/"},
      {"100%% %H %m %y %u %Z %", "a.service", "100% %H %m %y %u %Z %"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandSpecifiers(c.value, c.unit), c.want) << c.value;
}

TEST(UnitFileGrammar, ExecStartIsAList) {
  auto run = [](std::vector<std::string_view> values) {
    // Fresh settings for each call, since applied values add up.
    UnitSettings s;
    for (std::string_view v : values) s.Apply(UnitKey::kExecStart, v);
    return std::make_pair(s.ExecutablePath(), s.StartupType());
  };
  using R = std::pair<std::string, std::string>;
  EXPECT_EQ(run({"-/bin/a", "/bin/b"}), R("/bin/a", "simple"));
  // An empty value clears what came before, so /bin/b is now first; with nothing after it, as in
  // the next case, the path is empty and the type turns to oneshot.
  EXPECT_EQ(run({"/bin/a", "", "/bin/b", "/bin/c"}), R("/bin/b", "simple"));
  EXPECT_EQ(run({"/bin/a", ""}), R("", "oneshot"));
  EXPECT_EQ(run({"!!/bin/a ; /bin/b"}), R("/bin/a", "simple"));
}

// The memo takes the kernel's notes through its source: a folder without a note is not
// looked at again, and a note makes its files be looked at.
TEST(UnitFileResolver, ChangeNotesComeFromTheSource) {
  ScratchDir dir;
  dir.Write("lib/systemd/system/a.service", "[Service]\nExecStart=/usr/bin/a\nUser=a\n");
  auto env = std::make_shared<FakeEnv>();
  env->programs["systemctl"] = {"  a.service loaded active running A\n", nullptr};
  Settings s = WithFakeEnv(env);
  s.root = dir.Path();
  s.clock = std::make_shared<AheadClock>(std::chrono::minutes(1));
  fso::watcher::FakeKernel kernel;
  // The lambda refers to kernel, which is therefore declared before the memo and destroyed after
  // it.
  UnitFileMemo memo([&] { return kernel.Source(); });
  auto user = [&] { return SystemDServices(s, {}, &memo).value.at("a.service").LogOnAs; };

  EXPECT_EQ(user(), "a");
  EXPECT_FALSE(kernel.Open());  // a memo used once needs no notes
  EXPECT_EQ(user(), "a");
  // The watch descriptor is needed to address the note pushed below, and it is asked for only
  // after the second snapshot, since the first opens no source.
  const int wd = kernel.Wd(dir.Path("lib/systemd/system"));
  ASSERT_GE(wd, 0);
  const std::uint64_t looked = memo.ReadCounts().filesLookedAt;
  EXPECT_EQ(user(), "a");
  EXPECT_EQ(memo.ReadCounts().filesLookedAt, looked);

  // Rewritten in place: the folder itself stays as it was.
  std::ofstream(dir.Path("lib/systemd/system/a.service"), std::ios::trunc)
      << "[Service]\nExecStart=/usr/bin/a\nUser=b\n";
  EXPECT_EQ(user(), "a") << "no note, no look";
  // The note names both the watched folder and the file, and only then does the rewritten User=b
  // show.
  kernel.Push({{wd, IN_CLOSE_WRITE, 0, "a.service"}});
  EXPECT_EQ(user(), "b");
}

// A unit file beyond the bound is named once for as long as it stays the same, and again
// once it changed.
TEST(UnitFileResolver, OversizedFileIsNamedOncePerIdentity) {
  auto log = CaptureLog();
  ScratchDir dir;
  const std::string path = dir.Write("lib/systemd/system/big.service", "[Service]\nUser=x\n");
  // Growing the file leaves its User=x line in place, so the empty LogOnAs below comes from the
  // size alone.
  std::filesystem::resize_file(path, kMaxUnitFileBytes + 1);
  auto env = std::make_shared<FakeEnv>();
  env->programs["systemctl"] = {"  big.service loaded active running B\n", nullptr};
  Settings s = WithFakeEnv(env);
  s.root = dir.Path();
  UnitFileMemo memo;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SystemDServices(s, {}, &memo).value.at("big.service").LogOnAs, "");
  }
  EXPECT_EQ(zendrels::testing::CountOf(log->Text(), "is larger than"), 1u) << log->Text();
  // One more byte is enough to make it a changed file, which brings the second log line.
  std::filesystem::resize_file(path, kMaxUnitFileBytes + 2);
  SystemDServices(s, {}, &memo);
  EXPECT_EQ(zendrels::testing::CountOf(log->Text(), "is larger than"), 2u) << log->Text();
  EXPECT_NE(log->Text().find(path), std::string::npos);
  // Exactly at the bound it is read.
  std::filesystem::resize_file(path, kMaxUnitFileBytes);
  EXPECT_EQ(SystemDServices(s, {}, &memo).value.at("big.service").LogOnAs, "x");
}

}  // namespace
}  // namespace zendrels::events::service
