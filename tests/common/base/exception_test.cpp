/*
 * Checks how exceptions render their code, stack frames and inner errors, and where a captured
 * stack starts and ends. The tests create exceptions at known lines or through the noinline
 * helpers, format them with Sprintf, split the text with Lines and parse the frame blocks with
 * ReadFrames. Expected locations come from __LINE__ next to the creating call, so the spacing of
 * those lines matters. Tests that look at function names or locations skip themselves when the
 * program cannot start itself anew.
 */
#include "common/base/exception.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/base/format.h"
#include "support/qemu.h"

namespace zendrels {
namespace {

// Frames are named by a helper that is this program started anew.
constexpr const char* kNoHelper =
    "frames are named by this program started anew, which qemu-user without binfmt_misc cannot";

volatile int g_sink = 0;  // written after calls so they stay real frames

struct Frame {
  std::string function;  // "unknown:0" for an unresolved frame
  std::string location;  // "path:line"
};

// Each line feed ends one entry, so "a\n\n" gives {"a", ""} and an empty text gives no entries. A
// last piece without a line feed is left out of the result and fails the expectation below.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end in a line feed";
  return lines;
}

// Reads frame blocks from lines[i] on, stopping at the first line that starts none.
std::vector<Frame> ReadFrames(const std::vector<std::string>& lines, std::size_t& i) {
  std::vector<Frame> frames;
  // A frame opens with a line that has two tabs and the function; its location follows on a line
  // with exactly one tab. An unresolved frame has only the first line. The index is the caller's,
  // and ends on the first line not consumed.
  while (i < lines.size() && lines[i].rfind("\t\t", 0) == 0) {
    Frame f{lines[i].substr(2), ""};
    ++i;
    if (f.function != "unknown:0") {
      EXPECT_LT(i, lines.size());
      // EXPECT_LT records a failure but does not stop, so this break keeps the next line from
      // reading past the end.
      if (i >= lines.size()) break;
      EXPECT_TRUE(lines[i].size() > 1 && lines[i][0] == '\t' && lines[i][1] != '\t') << lines[i];
      f.location = lines[i].substr(1);
      ++i;
    }
    frames.push_back(f);
  }
  return frames;
}

// This file as frames name it: from the source folder.
std::string Here(int line) {
  // The compiler may be given the path relative to a build folder: "../../tests/x.cpp" becomes
  // "tests/x.cpp", which is how frames write it.
  std::string_view file = __FILE__;
  while (file.starts_with("../")) file.remove_prefix(3);
  return std::string(file) + ":" + std::to_string(line);
}

[[gnu::noinline]] std::shared_ptr<const Exception> MakeInner(int& line) {
  auto e = exception::New("Inner", MakeError("root cause"));
  // Names the line of the New call directly above; keep the two adjacent.
  line = __LINE__ - 1;
  return e;
}

// Deep(n) leaves n + 1 frames of itself on the stack. The volatile write after the recursive call
// keeps that call from being turned into a jump or a loop, which would lose the frames.
[[gnu::noinline]] std::shared_ptr<const Exception> Deep(int n) {
  if (n == 0) return exception::New("Deep", nullptr);
  auto e = Deep(n - 1);
  g_sink = n;
  return e;
}

[[gnu::noinline]] std::string StackFromHelper(int skip) {
  std::string s = exception::CurrentStack(skip);
  g_sink = skip;
  return s;
}

TEST(ExceptionTest, CodeAndShortForms) {
  const auto ex = exception::New("ErrSomething", nullptr);
  EXPECT_EQ(ex->Error(), "ErrSomething");
  EXPECT_EQ(ex->GetErrorCode(), "ErrSomething");
  EXPECT_EQ(ex->GetInnerError(), nullptr);
  EXPECT_FALSE(ex->GetData().has_value());
  // The formatted form ends in a line feed, while Error() gives the bare code.
  EXPECT_EQ(Sprintf("%s", ex), "ErrSomething\n");
  EXPECT_EQ(Sprintf("%d|%q", ex, ex), "|");  // other verbs write nothing
  const Err as_err = ex;
  EXPECT_EQ(ErrorText(as_err), "ErrSomething");
  EXPECT_EQ(Sprintf("%s", as_err), "ErrSomething\n");
}

TEST(ExceptionTest, VerbVWritesOneFrameAtTheCaller) {
  if (!zendrels::testing::CanExecOwnPrograms()) GTEST_SKIP() << kNoHelper;
  // Must stand directly above the New call, whose line it predicts.
  const int line = __LINE__ + 1;
  const auto ex = exception::New("Code", nullptr);
  g_sink = 0;
  const std::vector<std::string> lines = Lines(Sprintf("%v", ex));
  // One line for the code, then one frame of two lines: function and location.
  ASSERT_EQ(lines.size(), 3u) << Sprintf("%v", ex);
  EXPECT_EQ(lines[0], "Code");
  EXPECT_NE(lines[1].find("ExceptionTest_VerbVWritesOneFrameAtTheCaller_Test::TestBody"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], "\t" + Here(line));
}

TEST(ExceptionTest, LongFormWithoutInnerEndsAfterFrames) {
  if (!zendrels::testing::CanExecOwnPrograms()) GTEST_SKIP() << kNoHelper;
  const int line = __LINE__ + 1;
  const auto ex = exception::New("Code", nullptr);
  g_sink = 0;
  const std::string text = Sprintf("%+v", ex);
  const std::vector<std::string> lines = Lines(text);
  std::size_t i = 1;
  const std::vector<Frame> frames = ReadFrames(lines, i);
  EXPECT_EQ(lines.front(), "Code");
  EXPECT_EQ(i, lines.size()) << text;  // nothing after the frames, and no data line
  ASSERT_GE(frames.size(), 2u) << text;
  EXPECT_LE(frames.size(), 32u);
  EXPECT_NE(frames[0].function.find("TestBody"), std::string::npos) << text;
  EXPECT_EQ(frames[0].location, Here(line));
  // Named from the source folder, whichever folder the build ran in.
  EXPECT_EQ(frames[0].location.rfind("tests/common/base/exception_test.cpp:", 0), 0u) << text;
  // Frames in shared objects are resolved too, though each process loads them elsewhere.
  EXPECT_NE(text.find("__libc_start_main"), std::string::npos) << text;
  EXPECT_EQ(text.find("data-"), std::string::npos);
}

TEST(ExceptionTest, LongFormRendersTheWholeChainOutermostFirst) {
  if (!zendrels::testing::CanExecOwnPrograms()) GTEST_SKIP() << kNoHelper;
  int inner_line = 0;
  const auto inner = MakeInner(inner_line);
  const int outer_line = __LINE__ + 1;
  const auto outer = exception::New("Outer", inner);
  g_sink = 0;
  EXPECT_EQ(outer->GetInnerError(), inner);
  EXPECT_EQ(outer->Error(), "Outer");

  const std::string text = Sprintf("%+v", outer);
  const std::vector<std::string> lines = Lines(text);
  std::size_t i = 0;
  ASSERT_EQ(lines.at(i++), "Outer") << text;
  const std::vector<Frame> outer_frames = ReadFrames(lines, i);
  ASSERT_LT(i, lines.size()) << text;
  ASSERT_EQ(lines.at(i++), "Inner") << text;
  const std::vector<Frame> inner_frames = ReadFrames(lines, i);
  // The innermost cause, then the line feeds that close the inner and the outer rendering.
  const std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
  // The text ends in "root cause" and two line feeds, which Lines turns into the message and one
  // empty entry.
  EXPECT_EQ(tail, (std::vector<std::string>{"root cause", ""})) << text;

  ASSERT_FALSE(outer_frames.empty());
  EXPECT_NE(outer_frames[0].function.find("TestBody"), std::string::npos) << text;
  EXPECT_EQ(outer_frames[0].location, Here(outer_line));
  ASSERT_GE(inner_frames.size(), 2u);
  EXPECT_NE(inner_frames[0].function.find("MakeInner"), std::string::npos) << text;
  EXPECT_EQ(inner_frames[0].location, Here(inner_line));
  EXPECT_NE(inner_frames[1].function.find("TestBody"), std::string::npos) << text;

  // Without '+' each exception keeps only its innermost frame.
  const std::vector<std::string> short_lines = Lines(Sprintf("%v", outer));
  // Outer and Inner take three lines each (code, function, location), then come the root cause and
  // one empty line: 3 + 3 + 2 = 8.
  ASSERT_EQ(short_lines.size(), 8u) << Sprintf("%v", outer);
  EXPECT_EQ(short_lines[0], "Outer");
  EXPECT_EQ(short_lines[3], "Inner");
  EXPECT_EQ(short_lines[6], "root cause");
}

TEST(ExceptionTest, StackIsCutAfterThirtyTwoFrames) {
  if (!zendrels::testing::CanExecOwnPrograms()) GTEST_SKIP() << kNoHelper;
  // Deep(40) stacks 41 frames of Deep, more than the 32 kept, so the cut falls before the test
  // body and each kept frame must name Deep.
  const auto ex = Deep(40);
  const std::vector<std::string> lines = Lines(Sprintf("%+v", ex));
  std::size_t i = 1;
  const std::vector<Frame> frames = ReadFrames(lines, i);
  ASSERT_EQ(frames.size(), 32u);
  for (const Frame& f : frames) EXPECT_NE(f.function.find("Deep"), std::string::npos);
}

// Needs no skip, because renderings are compared only with one another and not with expected
// names.
TEST(ExceptionTest, RendersFromSeveralThreads) {
  const auto ex = Deep(3);
  const std::string want = Sprintf("%+v", ex);
  std::string got[2];
  {
    // Each thread writes its own element, and both are joined at the end of this block, before the
    // results are read.
    std::jthread a([&] { got[0] = Sprintf("%+v", ex); });
    std::jthread b([&] { got[1] = Sprintf("%+v", ex); });
  }
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
}

TEST(ExceptionTest, CurrentStackStartsAtTheCaller) {
  if (!zendrels::testing::CanExecOwnPrograms()) GTEST_SKIP() << kNoHelper;
  // With 0 the stack starts at the function that called CurrentStack; with 1 it starts one caller
  // further out. There is no code line in this text, so reading starts at index 0.
  for (int skip : {0, 1}) {
    const std::vector<std::string> lines = Lines(StackFromHelper(skip));
    std::size_t i = 0;
    const std::vector<Frame> frames = ReadFrames(lines, i);
    EXPECT_EQ(i, lines.size());
    ASSERT_FALSE(frames.empty());
    const char* want = skip == 0 ? "StackFromHelper" : "TestBody";
    EXPECT_NE(frames[0].function.find(want), std::string::npos) << frames[0].function;
  }
}

}  // namespace
}  // namespace zendrels
