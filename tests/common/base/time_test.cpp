/*
 * Checks a time value made of Unix seconds and nanoseconds against its RFC 3339 text and the
 * system clock. One table formats each value and parses the text back; others cover accepted
 * variants and exact error messages. The zero value is the start of year 1, far before the Unix
 * epoch, so negative seconds run through several cases.
 */
#include "common/base/time.h"

#include <gtest/gtest.h>

#include "common/base/format.h"

namespace zendrels {
namespace {

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Sprintf("%v", zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Now().IsZero());
  // The clock cannot reach year 1; the conversion saturates instead of wrapping.
  EXPECT_EQ(zero.ToTimePoint(), std::chrono::system_clock::time_point::min());
}

TEST(TimeTest, RFC3339RoundTrip) {
  struct {
    std::int64_t sec;
    std::int32_t nsec;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {0, 500'000'000, "1970-01-01T00:00:00.5Z"},
      {1'700'000'000, 123'000, "2023-11-14T22:13:20.000123Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
      {1'709'164'800, 0, "2024-02-29T00:00:00Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      {253'402'300'799, 0, "9999-12-31T23:59:59Z"},
      {Time::kZeroUnix, 1'000, "0001-01-01T00:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    // Nanoseconds count forward from the second even before 1970: {-1, 999'999'999} is one
    // nanosecond before the epoch. Formatting drops trailing zeros of the fraction, so 123'000
    // becomes ".000123".
    const Time t{c.sec, c.nsec};
    EXPECT_EQ(t.RFC3339(), c.text);
    Result<Time> back = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << ErrorText(back.err);
    EXPECT_EQ(back.value, t) << c.text;
  }
}

TEST(TimeTest, ParseOffsetsAndFractions) {
  const Time midnight = Time::ParseRFC3339("2024-01-01T00:00:00Z").value;
  struct {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-01-01T01:30:00+01:30", midnight},
      {"2023-12-31T19:00:00-05:00", midnight},
      {"2024-01-01T00:00:00.1234567891234Z", Time{midnight.unix_sec, 123'456'789}},
      {"2024-01-01T00:00:00,5Z", Time{midnight.unix_sec, 500'000'000}},
  };
  for (const auto& c : cases) {
    // The offset is subtracted to reach UTC: 01:30 at +01:30 and 19:00 the evening before at
    // -05:00 are both midnight. Digits after the ninth do not reach the value, and a comma may
    // introduce the fraction.
    Result<Time> got = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << ErrorText(got.err);
    EXPECT_EQ(got.value, c.want) << c.text;
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00Zx", R"(parsing time "2024-01-01T00:00:00Zx": extra text: "x")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-01-01T00:00:00+0100", nullptr},
  };
  for (const auto& c : cases) {
    Result<Time> got = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // A null text means only the failure matters, as for the offset written without a colon.
    // Elsewhere the wording is exact: a field out of range is named, while a mismatch quotes the
    // remaining text and the layout part expected there.
    if (c.want != nullptr) {
      EXPECT_EQ(ErrorText(got.err), c.want);
    }
  }
}

TEST(TimeTest, TimePointConversion) {
  using namespace std::chrono;
  const system_clock::time_point epoch;
  const Time before = Time::FromTimePoint(epoch - nanoseconds(1));
  // The seconds must round down, not toward zero, or the nanoseconds would come out negative.
  EXPECT_EQ(before, (Time{-1, 999'999'999}));
  const system_clock::time_point now = system_clock::now();
  // No precision may be lost on the way there and back, so the points must be equal, not just
  // close.
  EXPECT_EQ(Time::FromTimePoint(now).ToTimePoint(), now);
  EXPECT_LT(Time{}, Time::FromTimePoint(now));
}

}  // namespace
}  // namespace zendrels
