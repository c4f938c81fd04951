/*
 * Checks three parts of file-change detection: the process-wide differ, the table of comparers
 * looked up by attribute name, and the JSON form of a file entry. The differ is expected to do
 * nothing here and to report every path as changed, whichever attributes are asked for. The
 * comparers are tested against each other, so that each one reacts to its own attribute alone. The
 * JSON cases are run in both directions.
 */
#include "events/fso/differ.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace zendrels::events::fso {
namespace {

using model::filesystem::Attributes;
using model::filesystem::Entry;

TEST(FSODiffTest, InertOnThisPlatform) {
  FSODiff& diff = ProcessFSODiff();
  EXPECT_EQ(&diff, &ProcessFSODiff()) << "one instance for the process";
  EXPECT_EQ(diff.ColdStart("/var/log"), nullptr);
  EXPECT_EQ(diff.ColdStart(""), nullptr);
  // An empty list, a known name and an unknown one must all give changed without an error, even
  // for a path that does not exist.
  for (const auto& attrs :
       std::vector<std::vector<std::string>>{{}, {"size"}, {"bogus", "created"}}) {
    auto changed = diff.IsChangedByAttrs("/no/such/path", attrs);
    EXPECT_TRUE(changed.ok());
    EXPECT_TRUE(changed.value);
  }
  // These calls have no result to check; they only have to return, also for a path that was not
  // added before.
  diff.RemoveEntryByPath("/var/log");
  diff.ReInitEntryByMap();
  diff.Lock();
  diff.Unlock();
}

TEST(AttributeComparersTest, EachNameComparesItsOwnAttribute) {
  const Time t1{1700000000, 0};
  const Time t2{1700000001, 0};
  // Each case changes one attribute of `base`; only that attribute's comparer must notice.
  const Attributes base{false, 10, t1, t1, t1, "1.0", "2.0", 0, 0};
  // The functions are plain pointers, so the lambdas cannot capture; the new time is passed in,
  // and cases that don't need it leave the parameter unnamed.
  const struct {
    const char* name;
    void (*change)(Attributes&, Time);
  } cases[] = {
      {"productVersion", [](Attributes& a, Time) { a.ProductVersion = "2.1"; }},
      {"fileVersion", [](Attributes& a, Time) { a.FileVersion = "1.1"; }},
      {"size", [](Attributes& a, Time) { a.SizeInBytes = 11; }},
      {"lastAccessed", [](Attributes& a, Time t) { a.LastAccessed = t; }},
      {"lastModified", [](Attributes& a, Time t) { a.LastModified = t; }},
      {"created", [](Attributes& a, Time t) { a.Created = t; }},
  };
  const auto& table = AttributeComparers();
  // A comparer added to the table without a case here fails this check first.
  ASSERT_EQ(table.size(), std::size(cases));
  const Entry before{"/f", true, "linux", base};
  for (const auto& c : cases) {
    // Starts from a fresh copy each time, so the changes don't pile up from case to case.
    Entry after = before;
    c.change(*after.Attributes, t2);
    for (const auto& [name, same] : table) {
      // The comparer must say equal exactly when its name is not the changed one. For the size
      // case, 10 becomes 11: "size" has to return false and the other five true.
      EXPECT_EQ(same(before, after), name != c.name)
          << "changed " << c.name << ", compared " << name;
      EXPECT_TRUE(same(after, after)) << name;
    }
  }
}

TEST(AttributeComparersTest, AbsentTimeEqualsOnlyAbsentTime) {
  const auto& same = AttributeComparers().at("created");
  Entry none{"/f", true, "linux", Attributes{}};
  Entry set = none;
  set.Attributes->Created = Time{1700000000, 0};
  // Created is engaged here but holds a zero time, unlike in none, where it is absent; a comparer
  // that read absent as zero would call the two equal.
  Entry zero = none;
  zero.Attributes->Created = Time{};
  EXPECT_TRUE(same(none, none));
  EXPECT_FALSE(same(none, set));
  EXPECT_FALSE(same(set, none));
  EXPECT_FALSE(same(none, zero)) << "a zero instant is still an instant";
  // An entry without attributes compares as one whose attributes are all empty.
  EXPECT_TRUE(same(Entry{"/f", false, "linux", std::nullopt}, none));
}

// Path, exists and platform are written even when empty or false. Inside attributes only
// sizeInBytes is kept at zero, and other empty values are left out. Fractions of a second lose
// their trailing zeros, so 500000000 ns becomes .5, and angle brackets are escaped.
TEST(EntryJsonTest, Forms) {
  Attributes full;
  full.IsDirectory = true;
  full.SizeInBytes = 4096;
  full.Created = Time{1700000000, 0};
  full.LastModified = Time{1700000000, 500000000};
  full.LastAccessed = Time{1700000000, 123456789};
  full.FileVersion = "1.2";
  full.ProductVersion = "3.4<5>";
  full.FileCount = 3;
  full.DirCount = 1;
  const struct {
    Entry entry;
    const char* want;
  } cases[] = {
      {{"/var/log", true, "linux", std::nullopt},
       R"({"path":"/var/log","exists":true,"platform":"linux"})"},
      {{"/x", false, "", Attributes{}},
       R"({"path":"/x","exists":false,"platform":"","attributes":{"sizeInBytes":0}})"},
      {{"/d", true, "linux", full},
       R"({"path":"/d","exists":true,"platform":"linux","attributes":{"isDirectory":true,"sizeInBytes":4096,)"
       R"("created":"2023-11-14T22:13:20Z","lastModified":"2023-11-14T22:13:20.5Z",)"
       R"("lastAccessed":"2023-11-14T22:13:20.123456789Z","fileVersion":"1.2",)"
       R"("productVersion":"3.4\u003c5\u003e","fileCount":3,"dirCount":1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(c.entry), c.want);
    // The entry is compared by writing it out again, so a field that is lost or altered on reading
    // shows up as a difference in the text.
    Entry back;
    ASSERT_EQ(json::Unmarshal(c.want, back), nullptr);
    EXPECT_EQ(json::Marshal(back), c.want) << "reads back what it writes";
  }
}

}  // namespace
}  // namespace zendrels::events::fso
