/*
 * Pins down the text that Sprintf, Errorf and AppendFormat produce, verb by verb and type by type.
 * Most tests build a table of cases: C formats its arguments at once and stores the result beside
 * the expected text, and Check compares the two. The Fmt structs with their Record specialisations
 * give the formatter nested, pointed-to and opt-in members to print. The last test covers Outside,
 * which escapes and shortens text that came from elsewhere.
 */
#include "common/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/time.h"

namespace zendrels {

struct FmtItem {
  std::string Name;
  int N = 0;
  std::vector<std::string> L;
};

struct FmtOuter {
  FmtItem I;
  std::map<std::string, int> M;
  // Not owned; the record it points to must live until the case is formatted.
  const FmtItem* P = nullptr;
};

// A specialisation has to stand in a namespace that encloses the primary template, so these
// records come before the unnamed namespace. The order of the fields is the order in the expected
// texts.
template <>
struct Record<FmtItem> {
  static constexpr auto fields = std::make_tuple(Field("Name", &FmtItem::Name),
                                                 Field("N", &FmtItem::N), Field("L", &FmtItem::L));
};

// A record that grew an opt-in member after its printed form was settled.
struct FmtGrown {
  std::string Name;
  bool OptIn = false;
};

template <>
struct Record<FmtGrown> {
  static constexpr auto fields = std::make_tuple(
      Field("Name", &FmtGrown::Name), Field("OptIn", &FmtGrown::OptIn, "", kOmitEmptyInText));
};

template <>
struct Record<FmtOuter> {
  static constexpr auto fields =
      std::make_tuple(Field("I", &FmtOuter::I), Field("M", &FmtOuter::M), Field("P", &FmtOuter::P));
};

namespace {

struct Case {
  std::string format;
  std::string got;
  std::string want;
};

// The expected text comes before the arguments because the pack must be last. Formatting is
// finished on return, so temporaries passed as arguments need not outlive the call.
template <class... A>
Case C(std::string_view format, std::string want, const A&... args) {
  return Case{std::string(format), Sprintf(format, args...), std::move(want)};
}

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it.
    EXPECT_EQ(c.got, c.want) << "format " << c.format;
  }
}

// Precision counts characters as width does: "%.1s" keeps both bytes of "é". A verb that does not
// fit a text, such as %d, prints the verb and the value instead of failing.
TEST(SprintfTest, Texts) {
  const std::string s = "hi";
  const std::string_view sv = "view";
  Check({
      C("%s", "hi", s),
      C("%s|%v", "view|lit", sv, "lit"),
      C("%5s|%-5s|", "   ab|ab   |", "ab", "ab"),
      C("%.2s", "ab", "abc"),
      C("%4s|", "   é|", "é"),  // width counts characters, not bytes
      C("%.1s", "é", "éa"),
      C("%q", R"("a\"b\\\n\t\r\x01")", "a\"b\\\n\t\r\x01"),
      C("%q", R"("é\u0080")", "é\u0080"),
      C("%q", R"("\xff")", "\xff"),  // invalid UTF-8 byte
      C("%x", "6869", "hi"),
      C("%d", "%!d(x)", "x"),
      C("100%%", "100%"),
  });
}

// The width of %05d includes the sign, and the zeros go after it: -42 becomes -0042. A char counts
// as an integer, so '\n' under %q is quoted like the code point 10.
TEST(SprintfTest, Integers) {
  Check({
      C("%d %d", "42 -7", 42, -7),
      C("%v", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()),
      C("%d", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()),
      C("%+d %+d", "+5 -5", 5, -5),
      C("%5d|%-5d|%05d", "   42|42   |-0042", 42, 42, -42),
      C("%x %X %#x", "ff FF 0xff", 255, 255, 255),
      C("%q", "'A'", 65),
      C("%q", R"('\n')", '\n'),
      C("%c", "世", 0x4E16),
      C("%s", "%!s(7)", 7),
      C("%v %d", "true %!d(false)", true, false),
  });
}

// Under %v the exponent form is expected for 1e6 and for 0.00001, but not for 123456 or 0.0001.
// Rounding may add a digit: 99.96 at one decimal gives 100.0.
TEST(SprintfTest, Floats) {
  Check({
      C("%v", "0", 0.0),
      C("%v", "2.5", 2.5),
      C("%v", "3", 3.0),
      C("%v", "-1.5", -1.5),
      C("%v", "123456", 123456.0),
      C("%v", "1e+06", 1e6),
      C("%v", "1.234567e+06", 1234567.0),
      C("%v", "0.0001", 0.0001),
      C("%v", "1e-05", 0.00001),
      C("%v", "0.30000000000000004", 0.1 + 0.2),
      C("%v", "0.1", 0.1f),  // shortest form at single precision
      C("%v %v %v", "NaN +Inf -Inf", std::nan(""), HUGE_VAL, -HUGE_VAL),
      C("%.1f %.1f %.1f", "3.1 100.0 -0.5", 3.14159, 99.96, -0.45),
      C("%f", "1.500000", 1.5),
      C("%8.2f|%-8.2f|%08.2f", "    3.14|3.14    |-0003.14", 3.14159, 3.14159, -3.14159),
      C("%e", "1.234560e+05", 123456.0),
      C("%g", "1e+21", 1e21),
      C("%d", "%!d(2.5)", 2.5),
  });
}

// A null pointer has two forms: 0x0 under %p and <nil> under %v, which an empty optional shares.
TEST(SprintfTest, PointersAndNil) {
  int x = 0;
  const int* nil_int = nullptr;
  const void* fixed = reinterpret_cast<const void*>(0x1234);
  std::optional<int> none;
  std::optional<int> some = 5;
  Check({
      C("%p", "0x1234", fixed),
      C("%p", "0x0", nil_int),
      C("%v", "<nil>", nil_int),
      C("%v %v", "<nil> 5", none, some),
  });
  // The address of x differs from run to run, so only the prefix and the agreement of the two
  // verbs can be checked.
  std::string p = Sprintf("%p", &x);
  EXPECT_EQ(p.rfind("0x", 0), 0u) << p;
  EXPECT_EQ(p, Sprintf("%v", static_cast<const void*>(&x)));
}

// Map entries are expected in key order even from an unordered_map, whose own order is
// unspecified. Flags reach the elements, as "%+d" on a vector shows, and a pointer to a record
// prints as & and the record, also when nested.
TEST(SprintfTest, ContainersAndRecords) {
  const FmtItem item{"a", 1, {"x", "y"}};
  const auto shared = std::make_shared<FmtItem>(item);
  const FmtOuter outer{item, {{"k", 1}}, nullptr};
  const FmtOuter linked{item, {}, &item};
  Check({
      C("%v", "[1 2]", std::vector<int>{1, 2}),
      C("%v", "[]", std::vector<int>{}),
      C("%v", "map[a:1 b:2]", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
      C("%v", "map[a:1 b:2 c:3]",
        std::unordered_map<std::string, int>{{"c", 3}, {"a", 1}, {"b", 2}}),
      C("%v", "{a 1 [x y]}", item),
      C("%+v", "{Name:a N:1 L:[x y]}", item),
      C("%v", "&{a 1 [x y]}", &item),
      C("%+v", "&{Name:a N:1 L:[x y]}", shared),
      C("%+v", "{I:{Name:a N:1 L:[x y]} M:map[k:1] P:<nil>}", outer),
      C("%v", "{{a 1 [x y]} map[] &{a 1 [x y]}}", linked),
      C("%+d", "[+1 +2]", std::vector<int>{1, 2}),
      C("%x", "%!x({a 1 [x y]})", item),
      C("%v", "0001-01-01T00:00:00Z", Time{}),
  });
}

// An unset opt-in member leaves no trace, neither a name nor a blank: "{a}", not "{a false}".
TEST(SprintfTest, OptInMemberPrintedOnlyWhenSet) {
  Check({
      C("%v", "{a}", FmtGrown{"a", false}),
      C("%+v", "{Name:a}", FmtGrown{"a", false}),
      C("%v", "{a true}", FmtGrown{"a", true}),
      C("%+v", "{Name:a OptIn:true}", FmtGrown{"a", true}),
  });
}

// Surplus arguments are appended, separated by blanks, with no leading blank when the format is
// empty. Missing ones leave a marker in place.
TEST(SprintfTest, ArgumentMismatches) {
  Check({
      C("%s and %d", "a and %!d(MISSING)", "a"),
      C("100%", "100%!(NOVERB)"),
      C("a", "a 1 b", 1, "b"),
      C("", "1 2", 1, 2),
      C("%s", "x [1] {a 0 []}", "x", std::vector<int>{1}, FmtItem{"a", 0, {}}),
  });
}

// A null Err differs by route: <nil> through %v, but an empty text from ErrorText. Width applies
// to the message, so "boom 3" gets two blanks at width 8.
TEST(SprintfTest, Errors) {
  const Err e = Errorf("boom %d", 3);
  const Err none;
  Check({
      C("%v|%s", "boom 3|boom 3", e, e),
      C("%q", R"("boom 3")", e),
      C("%8v|", "  boom 3|", e),
      C("%v", "<nil>", none),
  });
  EXPECT_EQ(ErrorText(e), "boom 3");
  EXPECT_EQ(ErrorText(none), "");
}

TEST(SprintfTest, AppendsToExistingText) {
  std::string out = "prefix:";
  const int one = 1;
  const int two = 2;
  const FormatArg args[] = {FormatArg(one), FormatArg(two)};
  // The verb takes the 1 directly after the prefix; the 2 is surplus and follows a blank.
  AppendFormat(out, "%d", args);
  EXPECT_EQ(out, "prefix:1 2");
}

// Outside data is escaped text by text, wherever it sits in the value; the format's own
// text, numbers and the record layout are untouched.
TEST(SprintfTest, OutsideValues) {
  const FmtItem item{"a\nb", 7, {"x\ty", "\x1b[0m", "ok"}};
  const std::map<std::string, std::string> m = {{"k\r", "v\x7f"}};
  const Err err = MakeError("open /tmp/a\nb: no such file");
  // The explicit length 8 keeps the NUL byte, at which a plain literal would end. Width is applied
  // after escaping: a and a line feed become three characters, so width 5 adds two blanks.
  Check({
      C("line\n%s", "line\nq\\n\\r\\t\\x00\\x1f\\x7fq",
        Outside(std::string("q\n\r\t\0\x1f\x7fq", 8))),
      C("%s", "back\\slash \"quoted\" caf\xc3\xa9",
        Outside(std::string("back\\slash \"quoted\" caf\xc3\xa9"))),
      C("%+v", "{Name:a\\nb N:7 L:[x\\ty \\x1b[0m ok]}", Outside(item)),
      C("%v", "map[k\\r:v\\x7f]", Outside(m)),
      C("%v", "open /tmp/a\\nb: no such file", Outside(err)),
      C("%5s|", "  a\\n|", Outside(std::string("a\n"))),
      // Bytes that are no UTF-8 are escaped one by one; whole sequences stay.
      C("%s", "\\x80|ab\\xe2\\x82|\\xc0\\xaf|\\xed\\xa0\\x80|caf\\xe9|\xf0\x9f\x98\x80\xe2\x82\xac",
        Outside(std::string(
            "\x80|ab\xe2\x82|\xc0\xaf|\xed\xa0\x80|caf\xe9|\xf0\x9f\x98\x80\xe2\x82\xac"))),
  });

  // Cut at the limit, never inside an escape, with the full length after it.
  const std::string big(1 << 20, 'q');
  const std::string cut = Sprintf("%s", Outside(big));
  EXPECT_EQ(cut, std::string(kOutsideTextLimit, 'q') + "...(1048576 bytes)");
  const std::string feeds(3000, '\n');  // 6000 bytes once escaped
  const std::string cut_feeds = Sprintf("%s", Outside(feeds));
  // The count is of the 3000 original bytes, not the 6000 escaped ones. The position check below
  // relies on an even limit under 6000, since each feed takes two bytes and an escape is not
  // split.
  EXPECT_EQ(cut_feeds.substr(cut_feeds.find("...")), "...(3000 bytes)");
  EXPECT_EQ(cut_feeds.find("..."), kOutsideTextLimit);
  // A text of exactly the limit is not cut and gets no count.
  EXPECT_EQ(Sprintf("%s", Outside(std::string(kOutsideTextLimit, 'q'))),
            std::string(kOutsideTextLimit, 'q'));
}

}  // namespace
}  // namespace zendrels
