/*
 * Checks a parser that turns text, such as command output, into lines of values and a map from one
 * chosen value to its line. Input usually comes from ChunkReader, which decides where reads are
 * cut, and the resulting Lines and Map are compared with literal expectations. Other tests go
 * below Parse to the line reader, the mode handlers and splitLines, or replace the line reader
 * through the parser's dependencies. A recurring point is which failures end the input quietly and
 * which fail the whole parse.
 */
#include "common/parser/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/exception.h"
#include "common/base/format.h"
#include "common/env/env.h"

namespace zendrels::procparser {
namespace {

using Values = std::vector<std::string>;

// Hands out its text a few bytes at a time, then optionally fails; counts Close calls.
class ChunkReader final : public ReadCloser {
 public:
  // The chunk size must be above 0; otherwise Read would return 0 with text left, which means end
  // of input.
  ChunkReader(std::string text, std::size_t chunk, Err fail_at_end = nullptr)
      : text_(std::move(text)), chunk_(chunk), fail_(std::move(fail_at_end)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // At the end of the text, 0 without an error means end of input. With fail_ set, this and each
    // later call returns that error instead, but only after all the text has been delivered.
    if (pos_ == text_.size()) return fail_ ? Result<std::size_t>(fail_) : Result<std::size_t>(0);
    // Limited by the caller's buffer, the chunk size and the text left, so the copy overruns
    // neither side.
    const std::size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  Err Close() override {
    ++closes;
    return nullptr;
  }

  // Lets tests check who closes the reader: Parse must leave this at 0, while closing the line
  // reader must raise it to 1.
  int closes = 0;

 private:
  std::string text_;
  std::size_t chunk_;
  Err fail_;
  std::size_t pos_ = 0;
};

// Reduces the result to nested vectors, which can be compared with plain literals; lines without
// values stay as empty entries.
std::vector<Values> ValuesOf(const Data& d) {
  std::vector<Values> out;
  for (const auto& l : d.Lines) out.push_back(l.Values);
  return out;
}

// Empty lines are kept (IgnoreNewLine is false), and the first value is the key unless another
// index is given.
Config Separator(std::string sep, int key = 0) {
  return Config{ModeSeparator, false, key, std::move(sep)};
}

// One row of the table below. The keys are listed in the map's sorted order, not input order:
// VmRSS is read first but comes after Name and Time.
struct Case {
  const char* name;
  Config cfg;
  std::string input;
  std::vector<Values> lines;
  std::vector<std::string> keys;  // keys of Map, in order
};

TEST(ParseTest, SplitsLinesByMode) {
  // In the row "IgnoreNewLine skips empty lines only", the line of three blanks still yields an
  // entry without values, because only a line with no characters at all is skipped: four input
  // lines give three entries.
  const Case cases[] = {
      {"key-value splits at colons and blanks",
       {ModeKeyValue, false, 0, ""},
       "VmRSS:   1234 kB\nName:\tbash\nTime: 12:30:01\n",
       {{"VmRSS", "1234", "kB"}, {"Name", "bash"}, {"Time", "12", "30", "01"}},
       {"Name", "Time", "VmRSS"}},
      {"tabular treats runs of blanks as one",
       {ModeTabular, false, 0, ""},
       "  cron.service   loaded  active \n",
       {{"cron.service", "loaded", "active"}},
       {"cron.service"}},
      {"separator keeps blanks inside values",
       Separator("="),
       "Description=Regular background program\nExecStart=/usr/sbin/cron -f\n",
       {{"Description", "Regular background program"}, {"ExecStart", "/usr/sbin/cron -f"}},
       {"Description", "ExecStart"}},
      {"tab separator keeps the leading quote",
       Separator("\t"),
       "'adduser\t3.134\tDebian Adduser Developers <adduser@packages.debian.org>\n'",
       {{"'adduser", "3.134", "Debian Adduser Developers <adduser@packages.debian.org>"}, {"'"}},
       {"'", "'adduser"}},
      {"empty middle field vanishes", Separator("\t"), "a\t\tc\n", {{"a", "c"}}, {"a"}},
      {"later duplicate key wins in the map",
       Separator(" ", 0),
       "k first\nk second\n",
       {{"k", "first"}, {"k", "second"}},
       {"k"}},
      {"key field other than 0",
       Separator(" ", 1),
       "a x\nb y\n",
       {{"a", "x"}, {"b", "y"}},
       {"x", "y"}},
      {"empty line kept without values",
       Separator(" "),
       "a\n\nb\n",
       {{"a"}, {}, {"b"}},
       {"a", "b"}},
      {"IgnoreNewLine skips empty lines only",
       {ModeSeparator, true, 0, " "},
       "a\n\n   \nb\n",
       {{"a"}, {}, {"b"}},
       {"a", "b"}},
      {"a lone line feed is one empty line", Separator(" "), "\n", {{}}, {}},
      {"a lone line feed with IgnoreNewLine", {ModeSeparator, true, 0, " "}, "\n", {}, {}},
      {"no input", Separator(" "), "", {}, {}},
      {"key field beyond a line without values is fine", Separator(" ", 3), "  \n", {{}}, {}},
      {"carriage returns before line feeds are dropped",
       Separator(" "),
       "a b\r\n\r\nc d\r\n",
       {{"a", "b"}, {}, {"c", "d"}},
       {"a", "c"}},
      {"last line without line feed", Separator(" "), "a\nb c", {{"a"}, {"b", "c"}}, {"a", "b"}},
      {"last line with a carriage return only", Separator(" "), "a\r", {{"a"}}, {"a"}},
  };
  const auto parser = NewParser();
  for (const auto& c : cases) {
    // Byte-sized reads put every line end and "\r\n" across read boundaries.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      ChunkReader reader(c.input, chunk);
      const auto r = parser->Parse(c.cfg, reader);
      ASSERT_TRUE(r.ok()) << ErrorText(r.err);
      EXPECT_EQ(ValuesOf(r.value), c.lines);
      std::vector<std::string> keys;
      // Each key must equal the value at KeyField of the line it maps to. Lines without values add
      // no key, and duplicates share one, so the map can be smaller than Lines.
      for (const auto& [key, line] : r.value.Map) {
        keys.push_back(key);
        EXPECT_EQ(line.Values.at(static_cast<std::size_t>(c.cfg.KeyField)), key);
      }
      EXPECT_EQ(keys, c.keys);
      EXPECT_EQ(reader.closes, 0) << "the caller closes the reader";
    }
  }
}

TEST(ParseTest, LineLengthLimit) {
  const std::string longest(kMaxLineLength, 'x');
  struct LimitCase {
    const char* name;
    std::string input;
    std::vector<std::size_t> sizes;  // length of the one value of each line read
  };
  // In the carriage return row, the "\r" brings the line to exactly kMaxLineLength bytes, so its
  // value is one shorter. A line one byte too long ends the input without an error: "a" is kept,
  // while the long line and the "b" after it are lost.
  const LimitCase cases[] = {
      {"the longest line is read", "a\n" + longest + "\nb\n", {1, kMaxLineLength, 1}},
      {"with its carriage return",
       "a\r\n" + longest.substr(1) + "\r\nb",
       {1, kMaxLineLength - 1, 1}},
      {"the longest last line without line end", longest, {kMaxLineLength}},
      {"a longer line ends the input", "a\n" + longest + "x\nb\n", {1}},
      {"a longer last line without line end", "a\n" + longest + "x", {1}},
  };
  for (const auto& c : cases) {
    // With reads of 7 bytes a long line has to be put together from many pieces; the large chunk
    // offers the text with as few cuts as the reader's buffer allows.
    for (std::size_t chunk : {std::size_t{7}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      ChunkReader reader(c.input, chunk);
      const auto r = NewParser()->Parse(Separator(" "), reader);
      ASSERT_TRUE(r.ok()) << ErrorText(r.err);
      std::vector<std::size_t> sizes;
      for (const auto& line : r.value.Lines) {
        // Must stop the test here, since the next line takes element 0.
        ASSERT_EQ(line.Values.size(), 1u);
        sizes.push_back(line.Values[0].size());
      }
      EXPECT_EQ(sizes, c.sizes);
    }
  }
}

// The table above compares only keys, apart from the key value itself; this checks that the key
// leads to the second line's values.
TEST(ParseTest, MapHoldsTheLaterDuplicate) {
  ChunkReader reader("k first\nk second\n", 1000);
  const auto r = NewParser()->Parse(Separator(" "), reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.Map.at("k").Values, (Values{"k", "second"}));
}

TEST(ParseTest, TabularAndBlankSeparatorAgree) {
  // Splitting "\tx\t y " at single blanks leaves "\tx\t" as a piece, and trimming makes it "x", so
  // both modes agree although the text contains tabs.
  const std::string text = "  UNIT    LOAD   ACTIVE SUB\n\tx\t y \n\n";
  ChunkReader a(text, 1000);
  ChunkReader b(text, 1000);
  const auto parser = NewParser();
  const auto tabular = parser->Parse(Config{ModeTabular, false, 0, ""}, a);
  const auto separator = parser->Parse(Separator(" "), b);
  ASSERT_TRUE(tabular.ok());
  ASSERT_TRUE(separator.ok());
  EXPECT_EQ(tabular.value, separator.value);
  EXPECT_EQ(ValuesOf(tabular.value),
            (std::vector<Values>{{"UNIT", "LOAD", "ACTIVE", "SUB"}, {"x", "y"}, {}}));
}

TEST(ParseTest, KeyFieldOutsideValuesFailsWholeParse) {
  // Index 2 fits "a b c" but not "d e", so the fault comes after a good line, which must be
  // discarded as well. Index -1 already fails on the first line.
  for (int key : {2, -1}) {
    SCOPED_TRACE(key);
    ChunkReader reader("a b c\nd e\n", 1000);
    const auto r = NewParser()->Parse(Separator(" ", key), reader);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.value, Data{}) << "lines before the fault are not returned";
    // The cast gives null for any other error type, so it is asserted before use.
    const auto ex = std::dynamic_pointer_cast<const Exception>(r.err);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(ex->GetErrorCode(), "Index out of range");
    EXPECT_EQ(ex->GetInnerError(), nullptr);
  }
}

TEST(ParseTest, ReadFailureEndsInputWithoutError) {
  // The error arrives after "b", which has no line feed. The unfinished line is still returned,
  // and the read error is treated as the end of the input.
  ChunkReader reader("a\nb", 1, MakeError("read /proc/x: input/output error"));
  const auto r = NewParser()->Parse(Separator(" "), reader);
  ASSERT_TRUE(r.ok()) << ErrorText(r.err);
  EXPECT_EQ(ValuesOf(r.value), (std::vector<Values>{{"a"}, {"b"}}));
}

TEST(ParseTest, UnknownModeIsAnError) {
  ChunkReader reader("a\n", 1000);
  // 40 matches none of the three modes the factory knows, so this must come back as an error in
  // the result.
  const auto r = NewParser()->Parse(Config{static_cast<Mode>(40), false, 0, " "}, reader);
  EXPECT_FALSE(r.ok());
}

// A line reader that fails with something other than the end of input.
class FailingLines final : public procReader {
 public:
  Err Close() override { return nullptr; }
  Result<std::string> ReadLine() override {
    // The first call serves a good line so that the test can show it is dropped when the second
    // call fails.
    if (served_++ == 0) return std::string("a b");
    return MakeError("device gone");
  }

 private:
  int served_ = 0;
};

class FailingLinesFactory final : public procReaderFactory {
 public:
  // Ignores both arguments, so the ChunkReader in the test below only fills the parameter.
  std::unique_ptr<procReader> GetReader(const Config&, ReadCloser&) const override {
    return std::make_unique<FailingLines>();
  }
};

TEST(ParseTest, OtherLineReaderErrorsFailTheParse) {
  // Real mode handlers with the failing line source. Unlike a failed Read, which the real line
  // reader takes as the end of input, an error from ReadLine other than end of file fails the
  // parse.
  simpleParser parser(ParserDependencies{std::make_shared<modeHandlerFactoryImpl>(),
                                         std::make_shared<FailingLinesFactory>()});
  ChunkReader reader("", 1);
  const auto r = parser.Parse(Separator(" "), reader);
  EXPECT_EQ(ErrorText(r.err), "device gone");
  EXPECT_EQ(r.value, Data{});
}

TEST(ProcReaderScannerTest, EndOfFileIsStickyAndCloseReachesReader) {
  // Reads of two bytes give "on", "e\r", "\nt" and "wo", so the line end itself is split between
  // two reads.
  ChunkReader reader("one\r\ntwo", 2);
  const auto lines = procReaderFactoryImpl().GetReader(Config{}, reader);
  EXPECT_EQ(lines->ReadLine().value, "one");
  EXPECT_EQ(lines->ReadLine().value, "two");
  // Asking again after the end must give the same error, not an empty line or the last line once
  // more.
  for (int i = 0; i < 2; ++i) {
    const auto end = lines->ReadLine();
    EXPECT_EQ(ErrorText(end.err), "End of File");
  }
  // Closing the line reader closes the reader it was given, so Parse, which leaves that reader
  // open, must not pass a close on.
  EXPECT_EQ(lines->Close(), nullptr);
  EXPECT_EQ(reader.closes, 1);
}

TEST(ModeHandlerTest, FactoryKnowsThreeModes) {
  const modeHandlerFactoryImpl factory;
  const Config cfg{ModeSeparator, false, 0, "="};
  ASSERT_NE(factory.GetModeHandler(ModeKeyValue), nullptr);
  ASSERT_NE(factory.GetModeHandler(ModeTabular), nullptr);
  ASSERT_NE(factory.GetModeHandler(ModeSeparator), nullptr);
  EXPECT_EQ(factory.GetModeHandler(static_cast<Mode>(0)), nullptr);
  // Key-value mode ignores the "=" in cfg and splits at the colon and blanks. Separator mode, with
  // the same cfg, splits only at "=" and keeps "b c" together.
  EXPECT_EQ(factory.GetModeHandler(ModeKeyValue)->HandleLine("a: b c", cfg).Values,
            (Values{"a", "b", "c"}));
  EXPECT_EQ(factory.GetModeHandler(ModeSeparator)->HandleLine(" a = b c ", cfg).Values,
            (Values{"a", "b c"}));
}

TEST(SplitLinesTest, TrimsAndDropsEmptyPieces) {
  struct SplitCase {
    std::string text;
    std::string sep;
    Values want;
  };
  // Pieces are trimmed before the empty ones are dropped, so in "a,,b, ,c," the lone blank
  // disappears too. "::" counts as one separator. A no-break space is two bytes in UTF-8, and
  // trimming must remove both.
  const SplitCase cases[] = {
      {"", " ", {}},
      {" \t\r\n", " ", {}},
      {"a,,b, ,c,", ",", {"a", "b", "c"}},
      {"a::b", "::", {"a", "b"}},
      {"\xC2\xA0value\xC2\xA0", "=", {"value"}},  // no-break spaces are white space too
      {"ab c", "", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitLines(c.text, c.sep), c.want);
  }
}

TEST(RecordTest, LinesAndDataFormatAsRecords) {
  Data d;
  // The second line has no values and must still print as an entry, {[]} or {Values:[]}; %+v
  // differs from %v by adding the field names.
  d.Lines = {Line{{"a", "1"}}, Line{}};
  d.Map["a"] = d.Lines[0];
  EXPECT_EQ(Sprintf("%v", d.Lines[0]), "{[a 1]}");
  EXPECT_EQ(Sprintf("%v", d), "{[{[a 1]} {[]}] map[a:{[a 1]}]}");
  EXPECT_EQ(Sprintf("%+v", d), "{Lines:[{Values:[a 1]} {Values:[]}] Map:map[a:{Values:[a 1]}]}");
}

TEST(ParseTest, ParsesCommandOutput) {
  const auto env = NewEnv();
  // The doubled backslashes hand printf the two characters \t and \n, which it turns into real
  // tabs and line feeds, so the parser sees two lines of three fields.
  auto out = env->GetCommandReader("printf", {"pkg-a\\t1.0\\tMe\\npkg-b\\t2.0\\tYou\\n"});
  ASSERT_TRUE(out.ok()) << ErrorText(out.err);
  const auto r = NewParser()->Parse(Separator("\t"), *out.value);
  // The caller closes the command's reader after Parse; the result is read afterwards and must not
  // depend on it.
  EXPECT_EQ(out.value->Close(), nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.Map.at("pkg-b").Values, (Values{"pkg-b", "2.0", "You"}));
  EXPECT_EQ(r.value.Lines.size(), 2u);
}

}  // namespace
}  // namespace zendrels::procparser
