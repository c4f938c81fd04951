/*
 * Drives the JSON layer through small records declared here and compares decoded members, output
 * bytes and whole error texts. The Record tables tie struct members to JSON keys; Unmarshal and
 * Marshal work from those tables, while a hand-written Codec takes over for the enum. Parse tests
 * look at documents before any record is involved, and write tests pin escaping, number form and
 * member order. The last test joins both directions. Because complete strings are compared, the
 * wording of an error, its path and the order of a field table all count as behaviour here.
 */
#include "common/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace jt {

// Used at two depths: inside Event, where an error has to spell the path down to it, and inside
// Sparse, where it shows that a record of default values is still written.
struct Api {
  std::int64_t PollingIntervalInSec = 0;
  std::vector<std::string> AlertServices;
  // The defaulted comparisons of Event and Cfg reach down to this one; without it they would be
  // deleted and the round-trip comparison would not compile.
  friend bool operator==(const Api&, const Api&) = default;
};

struct Event {
  std::string Name;
  // The optional keeps null apart from an empty list. Null gives a disengaged optional and [] an
  // engaged one with no elements, and each is written back in its own form.
  std::optional<std::vector<std::string>> PluginPaths;
  Api API;
  friend bool operator==(const Event&, const Event&) = default;
};

// kInfo comes first, so it is also the value a zero-initialised Level holds; the codec below
// treats it as both the fallback and the empty value.
enum class Level { kInfo, kDebug, kError };

// Gathers the member kinds under test in one record, so a single document can mix good and bad
// members and show that they are handled independently.
struct Cfg {
  std::int64_t ServiceLimit = 0;
  bool Flag = false;
  std::string Path;
  std::vector<Event> Events;
  std::map<std::string, int> Counts;
  double Ratio = 0;
  zendrels::Time Created;
  // Narrow so that range checks show: 255 survives a round trip, while 256 and -1 are refused.
  std::uint8_t Small = 0;
  // Kept out of JSON by its table entry but still part of operator==. The round-trip test must
  // leave it empty, since a set value would come back empty and compare unequal.
  std::string Hidden;
  // Takes any JSON value as it stands, without a target type; a default one is written as null.
  zendrels::json::Value Raw;
  std::optional<int> Opt;
  Level LogLevel = Level::kInfo;
  friend bool operator==(const Cfg&, const Cfg&) = default;
};

// Two keys that differ only in letter case.
struct Twins {
  int lower = 0;
  int upper = 0;
};

// Every member is registered to be left out when empty, so marshalling a default object shows
// which types have an empty state.
struct Sparse {
  std::string Text;
  int Number = 0;
  bool Flag = false;
  std::vector<int> List;
  std::map<std::string, int> Map;
  std::optional<int> Opt;
  // Empty here means the default time, not the epoch: with unix_sec set to 0 the member is written
  // as 1970-01-01T00:00:00Z.
  zendrels::Time When;
  Api Nested;
  Level LogLevel = Level::kInfo;
};

}  // namespace jt

namespace zendrels {

template <>
struct Record<jt::Api> {
  // Printed as the type in mismatch errors, so a wrong shape reads "of type API" and not the
  // struct's own spelling.
  static constexpr std::string_view name = "API";
  // The third argument is the key used in JSON and in error paths. Table order is output order, so
  // moving an entry changes the expected strings below.
  static constexpr auto fields = std::make_tuple(
      Field("PollingIntervalInSec", &jt::Api::PollingIntervalInSec, "pollingIntervalInSec"),
      Field("AlertServices", &jt::Api::AlertServices, "alertServices"));
};

template <>
struct Record<jt::Event> {
  // A list of these is reported with this name behind brackets, as in "of type []Event".
  static constexpr std::string_view name = "Event";
  static constexpr auto fields =
      std::make_tuple(Field("Name", &jt::Event::Name, "name"),
                      Field("PluginPaths", &jt::Event::PluginPaths, "pluginPaths"),
                      Field("API", &jt::Event::API, "api"));
};

template <>
struct Record<jt::Cfg> {
  // Error paths start with this name, as in Cfg.serviceLimit. When the whole document has the
  // wrong shape, it stands alone: "into value of type Cfg".
  static constexpr std::string_view name = "Cfg";
  static constexpr auto fields = std::make_tuple(
      Field("ServiceLimit", &jt::Cfg::ServiceLimit, "serviceLimit"),
      Field("Flag", &jt::Cfg::Flag, "flag"), Field("Path", &jt::Cfg::Path, "path"),
      Field("Events", &jt::Cfg::Events, "events"), Field("Counts", &jt::Cfg::Counts, "counts"),
      Field("Ratio", &jt::Cfg::Ratio, "ratio"), Field("Created", &jt::Cfg::Created, "created"),
      Field("Small", &jt::Cfg::Small, "small"),
      Field("Hidden", &jt::Cfg::Hidden, "hidden", kNoJson), Field("Raw", &jt::Cfg::Raw, "raw"),
      Field("Opt", &jt::Cfg::Opt, "opt"), Field("LogLevel", &jt::Cfg::LogLevel, "logLevel"));
};

template <>
struct Record<jt::Twins> {
  // The two keys are equal apart from case, so the order matters: a key such as "Id" that matches
  // neither exactly goes to the entry listed first.
  static constexpr auto fields = std::make_tuple(Field("Lower", &jt::Twins::lower, "id"),
                                                 Field("Upper", &jt::Twins::upper, "ID"));
};

template <>
struct Record<jt::Sparse> {
  static constexpr auto fields =
      std::make_tuple(Field("Text", &jt::Sparse::Text, "text", kOmitEmpty),
                      Field("Number", &jt::Sparse::Number, "number", kOmitEmpty),
                      Field("Flag", &jt::Sparse::Flag, "flag", kOmitEmpty),
                      Field("List", &jt::Sparse::List, "list", kOmitEmpty),
                      Field("Map", &jt::Sparse::Map, "map", kOmitEmpty),
                      Field("Opt", &jt::Sparse::Opt, "opt", kOmitEmpty),
                      Field("When", &jt::Sparse::When, "when", kOmitEmpty),
                      Field("Nested", &jt::Sparse::Nested, "nested", kOmitEmpty),
                      Field("LogLevel", &jt::Sparse::LogLevel, "logLevel", kOmitEmpty));
};

// Read from the raw token, as the logger's level is: anything unknown is INFO, never an error.
template <>
struct json::Codec<jt::Level> {
  // dump() returns the token with its quotes, hence the quotes in the comparisons. The match is
  // exact: "debug" in lower case yields kInfo. A null token dumps as null and also yields kInfo,
  // so it overwrites what the member held.
  static Err Read(const Value& v, jt::Level& out, std::string_view) {
    const std::string raw = v.dump();
    out = raw == "\"DEBUG\""   ? jt::Level::kDebug
          : raw == "\"ERROR\"" ? jt::Level::kError
                               : jt::Level::kInfo;
    return nullptr;
  }
  // Appends a complete JSON token, quotes included, because nothing is added around it. The words
  // must stay the ones Read compares with, or kDebug and kError would come back as kInfo.
  static void Write(std::string& out, const jt::Level& v) {
    out += v == jt::Level::kDebug ? "\"DEBUG\"" : v == jt::Level::kError ? "\"ERROR\"" : "\"INFO\"";
  }
  // Consulted for kOmitEmpty members: Sparse drops a kInfo level, while Cfg, registered without
  // that flag, writes "INFO".
  static bool Empty(const jt::Level& v) { return v == jt::Level::kInfo; }
};

}  // namespace zendrels

namespace zendrels::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Key variants of one member overwrite each other in document order, whatever their spelling. An
// underscore is not a case difference, so service_limit is an unknown key and the member stays 0.
TEST(JsonDecode, MemberNamesIgnoreCaseAndLaterWins) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const Case cases[] = {
      {R"({"serviceLimit":1})", 1},
      {R"({"SERVICELIMIT":2})", 2},
      {R"({"servicelimit":3})", 3},
      {R"({"serviceLimit":1,"ServiceLimit":2})", 2},
      {R"({"ServiceLimit":2,"serviceLimit":1})", 1},
      {R"({"serviceLimit":1,"SERVICElimit":2,"serviceLimit":3})", 3},
      {R"({"service_limit":4})", 0},
  };
  for (const auto& c : cases) {
    // A fresh object for each case; with a shared one the last case would still see the 3 left by
    // the case before it.
    jt::Cfg cfg;
    ASSERT_EQ(Unmarshal(c.text, cfg), nullptr) << c.text;
    EXPECT_EQ(cfg.ServiceLimit, c.want) << c.text;
  }
}

// "ID" comes first in the text yet lands in upper, and "id" in lower. A lookup that took the first
// case-insensitive match would send both to lower, giving 7 there and 0 in upper.
TEST(JsonDecode, ExactKeyIsPreferredOverCaseVariant) {
  jt::Twins t;
  ASSERT_EQ(Unmarshal(R"({"ID":5,"id":7})", t), nullptr);
  EXPECT_EQ(t.lower, 7);
  EXPECT_EQ(t.upper, 5);

  jt::Twins u;
  ASSERT_EQ(Unmarshal(R"({"Id":9})", u), nullptr);  // no exact match: the first field wins
  EXPECT_EQ(u.lower, 9);
  EXPECT_EQ(u.upper, 0);
}

TEST(JsonDecode, UnknownIgnoredAbsentAndNullLeaveFields) {
  // The members are preset to non-default values, so that being left alone can be told from being
  // reset to zero.
  jt::Cfg cfg;
  cfg.ServiceLimit = 4;
  cfg.Path = "kept";
  cfg.Flag = true;
  cfg.Created.unix_sec = 1000;
  cfg.Hidden = "secret";
  // Three plain members get null, path is absent, and an unknown key carries nested data. Putting
  // small last shows that decoding carries on correctly after the skipped value.
  ASSERT_EQ(Unmarshal(R"({"serviceLimit":null,"flag":null,"created":null,"hidden":"x",
                          "unknown":{"deep":[1,{"x":null}]},"small":7})",
                      cfg),
            nullptr);
  EXPECT_EQ(cfg.ServiceLimit, 4);
  EXPECT_EQ(cfg.Path, "kept");
  EXPECT_TRUE(cfg.Flag);
  EXPECT_EQ(cfg.Created.unix_sec, 1000);
  EXPECT_EQ(cfg.Hidden, "secret");  // kNoJson fields are never read
  EXPECT_EQ(cfg.Small, 7);
}

TEST(JsonDecode, TypeMismatchNamesMemberAndTypes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Numbers are reported in the writer's form, not as typed: 1.0 becomes 1 and 1e30 becomes 1e+30.
  // A number with a fraction part is refused for int64 even when it is whole, as 1.0 is. For
  // strings, bools, arrays and objects the message gives just the kind.
  const Case cases[] = {
      {R"({"serviceLimit":"5"})",
       "json: cannot unmarshal string into field Cfg.serviceLimit of type int64"},
      {R"({"serviceLimit":1.5})",
       "json: cannot unmarshal number 1.5 into field Cfg.serviceLimit of type int64"},
      {R"({"serviceLimit":1.0})",
       "json: cannot unmarshal number 1 into field Cfg.serviceLimit of type int64"},
      {R"({"serviceLimit":1e30})",
       "json: cannot unmarshal number 1e+30 into field Cfg.serviceLimit of type int64"},
      {R"({"serviceLimit":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field Cfg.serviceLimit of type "
       "int64"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field Cfg.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field Cfg.small of type uint8"},
      {R"({"flag":1})", "json: cannot unmarshal number 1 into field Cfg.flag of type bool"},
      {R"({"path":false})", "json: cannot unmarshal bool into field Cfg.path of type string"},
      {R"({"events":{}})", "json: cannot unmarshal object into field Cfg.events of type []Event"},
      {R"({"events":[{"api":[]}]})",
       "json: cannot unmarshal array into field Cfg.events[0].api of type API"},
      {R"({"events":[{},{"api":{"pollingIntervalInSec":"10"}}]})",
       "json: cannot unmarshal string into field Cfg.events[1].api.pollingIntervalInSec of type "
       "int64"},
      {R"({"counts":{"a":"x"}})",
       "json: cannot unmarshal string into field Cfg.counts.a of type int32"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field Cfg.ratio of type float64"},
      {R"({"created":5})", "json: cannot unmarshal number 5 into field Cfg.created of type Time"},
      {R"([1])", "json: cannot unmarshal array into value of type Cfg"},
  };
  for (const auto& c : cases) {
    jt::Cfg cfg;
    EXPECT_EQ(ErrorText(Unmarshal(c.text, cfg)), c.want) << c.text;
  }

  jt::Cfg cfg;
  // Just the prefix is pinned, so the detail after the colon may change without breaking the test.
  EXPECT_THAT(ErrorText(Unmarshal(R"({"created":"yesterday"})", cfg)),
              StartsWith("json: cannot read time into field Cfg.created: "));

  std::int64_t n = 0;
  // A target that is not a record has no member path, so the message says "into value" instead of
  // "into field".
  EXPECT_EQ(ErrorText(Unmarshal("\"7\"", n)),
            "json: cannot unmarshal string into value of type int64");
}

TEST(JsonDecode, MismatchLeavesFieldAndDecodesTheRest) {
  jt::Cfg cfg;
  cfg.ServiceLimit = 3;
  // Two members fail here, serviceLimit by type and small by range. The error for the earlier one
  // is returned, and the good members around them are still stored.
  const Err err = Unmarshal(R"({"serviceLimit":"x","flag":true,"small":1000,"path":"p"})", cfg);
  EXPECT_THAT(ErrorText(err), HasSubstr("Cfg.serviceLimit"));  // the first error is returned
  EXPECT_EQ(cfg.ServiceLimit, 3);
  // An out-of-range number is not wrapped: 1000 cut to eight bits would have left 232.
  EXPECT_EQ(cfg.Small, 0);
  EXPECT_TRUE(cfg.Flag);
  EXPECT_EQ(cfg.Path, "p");

  // A map member of the wrong shape still yields its entry, zero where it did not fit.
  std::map<std::string, jt::Api> apis;
  EXPECT_NE(Unmarshal(R"({"a":{"pollingIntervalInSec":"x"},"b":{"pollingIntervalInSec":2}})", apis),
            nullptr);
  // Checked before the lookups below, because operator[] on a map inserts a missing key and would
  // hide a lost entry.
  ASSERT_EQ(apis.size(), 2u);
  EXPECT_EQ(apis["a"].PollingIntervalInSec, 0);
  EXPECT_EQ(apis["b"].PollingIntervalInSec, 2);
}

TEST(JsonDecode, NumbersThatFitTheirType) {
  std::int64_t i = 0;
  // The lowest int64 has no positive counterpart, so a reader that parsed the digits as int64 and
  // then negated them would overflow on it.
  ASSERT_EQ(Unmarshal("-9223372036854775808", i), nullptr);
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  std::uint64_t u = 0;
  ASSERT_EQ(Unmarshal("18446744073709551615", u), nullptr);
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  double d = 0;
  ASSERT_EQ(Unmarshal("7", d), nullptr);
  EXPECT_EQ(d, 7.0);
  float f = 0;
  ASSERT_EQ(Unmarshal("-0.5", f), nullptr);
  EXPECT_EQ(f, -0.5F);
  // 1e39 is beyond the largest float, about 3.4e38. It is reported as a mismatch and not turned
  // into infinity.
  EXPECT_EQ(ErrorText(Unmarshal("1e39", f)),
            "json: cannot unmarshal number 1e+39 into value of type float32");
}

TEST(JsonDecode, NestedRecordsAndLists) {
  jt::Cfg cfg;
  ASSERT_EQ(Unmarshal(R"({"events":[
      {"name":"perfProcess","api":{"pollingIntervalInSec":10,"alertServices":["a","b"]}},
      {"NAME":"disk","pluginPaths":["/p1","/p2"]},
      {"name":"svc","pluginPaths":null}],
      "counts":{"x":1,"y":2},"ratio":0.25,"opt":3})",
                      cfg),
            nullptr);
  // Has to stop the test on failure, since the lines below index up to element 2.
  ASSERT_EQ(cfg.Events.size(), 3u);
  EXPECT_EQ(cfg.Events[0].Name, "perfProcess");
  EXPECT_EQ(cfg.Events[0].API.PollingIntervalInSec, 10);
  // The extra parentheses keep the comma inside the braces from splitting the macro argument.
  EXPECT_EQ(cfg.Events[0].API.AlertServices, (std::vector<std::string>{"a", "b"}));
  // An absent key and an explicit null, as in the third event, both end with a disengaged optional
  // here.
  EXPECT_FALSE(cfg.Events[0].PluginPaths.has_value());
  EXPECT_EQ(cfg.Events[1].Name, "disk");
  EXPECT_EQ(cfg.Events[1].PluginPaths, (std::vector<std::string>{"/p1", "/p2"}));
  EXPECT_FALSE(cfg.Events[2].PluginPaths.has_value());
  EXPECT_EQ(cfg.Counts, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(cfg.Ratio, 0.25);
  EXPECT_EQ(cfg.Opt, 3);
}

TEST(JsonDecode, OptionalListDistinguishesNullFromEmpty) {
  // The same object is decoded twice, so null has to reset a list that is already engaged. That
  // differs from plain members, which null leaves as they were.
  jt::Event e;
  ASSERT_EQ(Unmarshal(R"({"pluginPaths":[]})", e), nullptr);
  ASSERT_TRUE(e.PluginPaths.has_value());
  EXPECT_TRUE(e.PluginPaths->empty());
  ASSERT_EQ(Unmarshal(R"({"pluginPaths":null})", e), nullptr);
  EXPECT_FALSE(e.PluginPaths.has_value());

  EXPECT_EQ(
      Marshal(e),
      R"({"name":"","pluginPaths":null,"api":{"pollingIntervalInSec":0,"alertServices":[]}})");
  // Engages the optional with an empty list, which turns the written null into [].
  e.PluginPaths.emplace();
  EXPECT_EQ(Marshal(e),
            R"({"name":"","pluginPaths":[],"api":{"pollingIntervalInSec":0,"alertServices":[]}})");
}

TEST(JsonDecode, CodecReadsRawTokenAndRawValuePassesThrough) {
  jt::Cfg cfg;
  ASSERT_EQ(Unmarshal(R"({"logLevel":"DEBUG","raw":{"z":1,"a":[true,null,"x"]}})", cfg), nullptr);
  EXPECT_EQ(cfg.LogLevel, jt::Level::kDebug);
  // The member order of the input is kept, z before a; sorting the keys would break the
  // comparison.
  EXPECT_EQ(Marshal(cfg.Raw), R"({"z":1,"a":[true,null,"x"]})");

  ASSERT_EQ(Unmarshal(R"({"logLevel":"debug"})", cfg), nullptr);  // the codec sees the raw token
  EXPECT_EQ(cfg.LogLevel, jt::Level::kInfo);
  // Set away from kInfo first so that the effect of null is visible; a plain member would have
  // kept kError.
  cfg.LogLevel = jt::Level::kError;
  ASSERT_EQ(Unmarshal(R"({"logLevel":null})", cfg), nullptr);  // null goes to the codec too
  EXPECT_EQ(cfg.LogLevel, jt::Level::kInfo);
}

TEST(JsonParse, FirstValueOnly) {
  struct Case {
    std::string text;
    std::string first;  // compact form of the first value
    bool strict_ok;
  };
  // ParseFirst accepts whatever follows a complete value, while ParseAll tolerates trailing
  // whitespace alone. In 123abc the number ends at the first letter, so the lenient call yields
  // 123 and the strict one fails.
  const Case cases[] = {
      {R"({"a":1} trailing garbage {)", R"({"a":1})", false},
      {R"({"a":1}{"a":2})", R"({"a":1})", false},
      {"[1,2]  \n\t ", "[1,2]", true},
      {"123abc", "123", false},
      {" \"x\" ", "\"x\"", true},
  };
  for (const auto& c : cases) {
    auto first = ParseFirst(c.text);
    ASSERT_TRUE(first.ok()) << c.text << ": " << ErrorText(first.err);
    EXPECT_EQ(Marshal(first.value), c.first) << c.text;
    EXPECT_EQ(ParseAll(c.text).ok(), c.strict_ok) << c.text;
  }

  jt::Cfg cfg;
  // Unmarshal behaves like ParseFirst and takes the 5 without looking at the second object;
  // UnmarshalStrict refuses the same text but allows blanks around a single value.
  EXPECT_EQ(Unmarshal(R"({"serviceLimit":5} {"serviceLimit":6})", cfg), nullptr);
  EXPECT_EQ(cfg.ServiceLimit, 5);
  EXPECT_NE(UnmarshalStrict(R"({"serviceLimit":5} {"serviceLimit":6})", cfg), nullptr);
  EXPECT_EQ(UnmarshalStrict(R"( {"serviceLimit":7} )", cfg), nullptr);
  EXPECT_EQ(cfg.ServiceLimit, 7);
}

TEST(JsonParse, SyntaxErrors) {
  // Input that simply runs out gets one fixed message, with no position. Empty and blank text
  // belong here, as does a literal cut short such as tru.
  for (const std::string text : {"", "   ", "[1,2", R"({"a":"abc)", "tru", R"({"a":)"}) {
    auto r = ParseFirst(text);
    EXPECT_EQ(ErrorText(r.err), "unexpected end of JSON input") << text;
  }
  // A wrong character is reported with its position instead. Single quotes, trailing commas and
  // comments are all refused.
  for (const std::string text : {"[1,x]", R"({"a" 1})", "{'a':1}", "[1,]", "// c\n1"}) {
    auto r = ParseFirst(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_THAT(ErrorText(r.err), StartsWith("parse error at line 1")) << text;
  }
  // The object itself is complete, so it is the leftover x that fails.
  auto r = ParseAll("{} x");
  EXPECT_THAT(ErrorText(r.err), HasSubstr("expected end of input"));
}

TEST(JsonParse, NestedDocumentsComeBackUnchanged) {
  for (const std::string text : {
           R"([[1,2,[3,{"a":[4,5],"b":{}}]],{"b":{"c":[6,[],{"d":null}]}},-7,1.5,"s",true])",
           R"({"z":{"y":{"x":[{"w":1},{"v":[[[]]]}]}},"a":[{"b":[{"c":0}]}],"e":""})",
           R"("\u003c\n")",
       }) {
    auto r = ParseAll(text);
    ASSERT_TRUE(r.ok()) << text << ": " << ErrorText(r.err);
    EXPECT_EQ(Marshal(r.value), text);
  }
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefused) {
  // Alternating objects and arrays, `depth` levels deep, closed or cut off at the bottom.
  auto nested = [](std::size_t depth, bool closed) {
    // Even levels open an object and odd ones an array: depth 2 gives {"a":[1]} when closed and
    // {"a":[1 when cut off.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : R"({"a":)";
    text += "1";
    if (!closed) return text;
    // The closers in reverse order of their openers, appended one by one: linear in depth.
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? ']' : '}';
    return text;
  };
  // The limit is inclusive: kMaxDepth levels parse and come back unchanged, and one more is
  // refused.
  auto atLimit = ParseAll(nested(kMaxDepth, true));
  ASSERT_TRUE(atLimit.ok()) << ErrorText(atLimit.err);
  EXPECT_EQ(Marshal(atLimit.value), nested(kMaxDepth, true));
  // Far deeper input, as a file written to exhaust the stack would be, complete or not.
  for (std::size_t depth : {kMaxDepth + 1, std::size_t{200'000}}) {
    // Cut-off input gives the depth error too, not "unexpected end of JSON input", so the limit
    // has to be applied on the way down, before the end of the text is reached.
    for (bool closed : {true, false}) {
      EXPECT_EQ(ErrorText(ParseAll(nested(depth, closed)).err), "exceeded max depth") << depth;
      EXPECT_EQ(ErrorText(ParseFirst(nested(depth, closed)).err), "exceeded max depth") << depth;
    }
  }
}

TEST(JsonParse, DuplicateMembersKeepTheLaterValue) {
  auto r = ParseFirst(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value["a"], 3);
  // The later duplicate also takes the later place. The first a is dropped rather than overwritten
  // where it stood, so b now comes first.
  EXPECT_EQ(Marshal(r.value), R"({"b":2,"a":3})");
}

TEST(JsonParse, IllFormedUtf8ReadsAsReplacementCharacter) {
  std::string s;
  // The byte 0xff cannot occur in UTF-8 and is read as U+FFFD, bytes EF BF BD. The literal is
  // split because b is a hex digit and would otherwise be taken into the escape.
  ASSERT_EQ(Unmarshal("\"a\xff"
                      "b\"",
                      s),
            nullptr);
  EXPECT_EQ(s,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"x\xC3", R"("x\ufffd")"},                              // truncated sequence
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.in), c.want) << c.in;
    EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.in;  // documents follow the same rules
  }
  // Escaped member names, too.
  EXPECT_EQ(Marshal(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWrite, Floats) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain digits are used from 1e-6 up to below 1e21 in magnitude, and an exponent outside that
  // range: 1e20 is written out, 1e21 is not. Zero keeps its sign. NaN and infinity have no JSON
  // form and become null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in;
  EXPECT_EQ(Marshal(0.1F), "0.1");  // shortest for the float, not for its double widening
  EXPECT_EQ(Marshal(Value(2.0)), "2");
  // Written as a subtraction because the digits 9223372036854775808 on their own do not fit a long
  // long.
  EXPECT_EQ(Marshal(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

TEST(JsonWrite, OmitEmptySkipsEmptyValuesOnly) {
  jt::Sparse s;
  // Nested remains although its members are all at their defaults: a record has no empty state,
  // whatever its flag says.
  EXPECT_EQ(Marshal(s), R"({"nested":{"pollingIntervalInSec":0,"alertServices":[]}})");

  s.Text = "t";
  s.Number = -1;
  s.Flag = true;
  // A list or map is empty by its size, not its contents, so one zero element is enough to have it
  // written.
  s.List = {0};
  s.Map = {{"k", 0}};
  s.Opt = 0;  // engaged, so written although it holds zero
  s.When.unix_sec = 0;
  s.LogLevel = jt::Level::kError;
  EXPECT_EQ(Marshal(s),
            R"({"text":"t","number":-1,"flag":true,"list":[0],"map":{"k":0},"opt":0,)"
            R"("when":"1970-01-01T00:00:00Z",)"
            R"("nested":{"pollingIntervalInSec":0,"alertServices":[]},"logLevel":"ERROR"})");
}

TEST(JsonWrite, MapsInByteOrder) {
  // Keys compare as unsigned bytes: the empty key first, then B (0x42), a (0x61), b (0x62) and the
  // two-byte character starting at 0xC3.
  const std::map<std::string, int> sorted{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA4", 4}, {"", 5}};
  const std::string want = "{\"\":5,\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA4\":4}";
  EXPECT_EQ(Marshal(sorted), want);
  // An unordered map iterates in no fixed order, so equal output means the writer sorts the keys
  // itself.
  const std::unordered_map<std::string, int> unsorted(sorted.begin(), sorted.end());
  EXPECT_EQ(Marshal(unsorted), want);
  EXPECT_EQ(Marshal(std::map<std::string, int>{}), "{}");
}

TEST(JsonWrite, RecordsAndTime) {
  jt::Cfg cfg;
  cfg.Hidden = "never written";
  EXPECT_EQ(
      Marshal(cfg),
      R"({"serviceLimit":0,"flag":false,"path":"","events":[],"counts":{},"ratio":0,)"
      R"("created":"0001-01-01T00:00:00Z","small":0,"raw":null,"opt":null,"logLevel":"INFO"})");
  cfg.Created.unix_sec = 1700000000;
  // Trailing zeros of the fraction are dropped: 120000000 ns is .120000000 s and appears as .12.
  cfg.Created.nsec = 120000000;
  EXPECT_THAT(Marshal(cfg), HasSubstr(R"("created":"2023-11-14T22:13:20.12Z")"));
}

TEST(JsonRoundTrip, RecordSurvivesWriteAndRead) {
  jt::Cfg cfg;
  cfg.ServiceLimit = -42;
  cfg.Flag = true;
  // Mixes a backslash, a line feed, quotes, angle brackets and U+2028, so the reader has to undo
  // several kinds of escape.
  cfg.Path = "C:\\dir\n<\"x\">\xE2\x80\xA8";
  // The three events cover the three states of the optional list: absent, empty and filled.
  cfg.Events = {{"perfProcess", std::nullopt, {10, {"a", "b"}}},
                {"disk", std::vector<std::string>{}, {}},
                {"svc", std::vector<std::string>{"/p"}, {0, {}}}};
  cfg.Counts = {{"z", 1}, {"a", -1}};
  cfg.Ratio = 0.1;
  cfg.Created.unix_sec = 1700000000;
  // A single nanosecond would vanish if either direction rounded to a coarser unit.
  cfg.Created.nsec = 1;
  cfg.Small = 255;
  cfg.Raw = Value::parse(R"({"k":[1,2.5,"s"],"b":{}})");
  cfg.Opt = 0;
  cfg.LogLevel = jt::Level::kDebug;

  const std::string text = Marshal(cfg);
  jt::Cfg back;
  ASSERT_EQ(UnmarshalStrict(text, back), nullptr) << text;
  // Comparing objects catches a member that was lost or altered on the way; comparing the text
  // again afterwards shows that the written form is stable.
  EXPECT_EQ(back, cfg) << text;
  EXPECT_EQ(Marshal(back), text);
}

}  // namespace
}  // namespace zendrels::json
