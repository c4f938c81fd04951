#include "common/base/time.h"

#include <array>
#include <limits>

#include "common/base/format.h"

namespace zendrels {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date; valid far beyond year 1 both ways.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February count towards the year before and a leap
  // day comes last in its year: 2024-02-29 belongs to 2023.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. Taking off 399 first rounds negative years down: year -1
  // gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, from 0: 1 March gives 0, and 1 April gives (153 + 2) / 5 =
  // 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For the latter, era 4 gives 584388 and
  // doe is 135080, which sum to 719468 and leave 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil, using the same eras and March-based years.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters only on an era's final
  // day, 146096, where it keeps yoe at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula: doy 31 gives (155 + 2) / 153 = 1, which is April, and the next line
  // gives day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == Time::kZeroUnix);

// Rounds towards negative infinity where plain division rounds towards zero: -1 / 86400 becomes
// -1, so the second before 1970 is second 86399 of day -1.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool IsLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; Read checks the month before it calls this.
unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The sign comes before the padding and is not counted in the width: -5 at width 4 gives "-0005".
// Longer values are not cut.
void AppendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

// Serves only as text in error messages; the element names passed to Digits and Literal are pieces
// of it.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Reads the RFC 3339 grammar, naming the element that did not fit like the layout does.
class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Read() {
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first element that does not fit, and the helper that failed has
    // already set err_.
    if (!Digits(4, year, "2006") || !Literal('-', "-") || !Digits(2, month, "01") ||
        !Literal('-', "-") || !Digits(2, day, "02") || !Literal('T', "T") ||
        !Digits(2, hour, "15") || !Literal(':', ":") || !Digits(2, minute, "04") ||
        !Literal(':', ":") || !Digits(2, second, "05")) {
      return err_;
    }
    std::int64_t nsec = 0;
    // A separator with no digit after it is not taken as a fraction, so the zone check below
    // rejects it.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_[1])) {
      std::size_t n = 1;
      std::int64_t scale = kNanosPerSecond;
      while (n < rest_.size() && IsDigit(rest_[n])) {
        // Each digit weighs a tenth of the one before: ".25" gives 200'000'000 + 50'000'000. After
        // nine digits scale is 1, and further digits are consumed without being added.
        if (scale > 1) {
          scale /= 10;
          nsec += (rest_[n] - '0') * scale;
        }
        ++n;
      }
      rest_.remove_prefix(n);
    }
    std::int64_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      std::int64_t oh = 0, om = 0;
      if (rest_.empty() || (rest_[0] != '+' && rest_[0] != '-')) return Fail("Z07:00");
      const int sign = rest_[0] == '-' ? -1 : 1;
      // Remembers where the offset starts, so that an error quotes it with its sign.
      std::string_view at = rest_;
      rest_.remove_prefix(1);
      if (!DigitsRaw(2, oh) || rest_.empty() || rest_[0] != ':') {
        rest_ = at;
        return Fail("Z07:00");
      }
      rest_.remove_prefix(1);
      if (!DigitsRaw(2, om)) {
        rest_ = at;
        return Fail("Z07:00");
      }
      if (oh > 23 || om > 59) return Range("time zone offset");
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!rest_.empty()) {
      return Errorf("parsing time %q: extra text: %q", text_, rest_);
    }
    if (month < 1 || month > 12) return Range("month");
    // Comes after the month check because DaysIn depends on it; 29 February passes in leap years
    // only.
    if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) return Range("day");
    if (hour > 23) return Range("hour");
    if (minute > 59) return Range("minute");
    if (second > 59) return Range("second");
    Time t;
    // The offset is subtracted to reach UTC: 05:30 at +05:30 has an offset of 19800 and becomes
    // 00:00.
    t.unix_sec = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                     kSecondsPerDay +
                 hour * 3600 + minute * 60 + second - offset;
    t.nsec = static_cast<std::int32_t>(nsec);
    return t;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool DigitsRaw(std::size_t n, std::int64_t& v) {
    if (rest_.size() < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    // Consumes the digits only once all n have matched, so a failed field still shows whole in the
    // error.
    rest_.remove_prefix(n);
    return true;
  }

  bool Digits(std::size_t n, std::int64_t& v, std::string_view element) {
    if (DigitsRaw(n, v)) return true;
    err_ = Fail(element).err;
    return false;
  }

  bool Literal(char c, std::string_view element) {
    if (!rest_.empty() && rest_[0] == c) {
      rest_.remove_prefix(1);
      return true;
    }
    err_ = Fail(element).err;
    return false;
  }

  Result<Time> Fail(std::string_view element) {
    return Errorf("parsing time %q as %q: cannot parse %q as %q", text_, kLayout, rest_, element);
  }

  Result<Time> Range(std::string_view what) {
    return Errorf("parsing time %q: %s out of range", text_, what);
  }

  std::string_view text_;
  std::string_view rest_;
  Err err_;
};

}  // namespace

Time Time::Now() {
  return FromTimePoint(std::chrono::system_clock::now());
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  const std::int64_t count = ns.count();
  Time t;
  t.unix_sec = FloorDiv(count, kNanosPerSecond);
  // One nanosecond before 1970 gives unix_sec -1 and nsec 999'999'999.
  t.nsec = static_cast<std::int32_t>(count - t.unix_sec * kNanosPerSecond);
  return t;
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  // The clock's range is about ±292 years around 1970; times beyond it (the zero
  // time among them) saturate at the ends instead of wrapping around.
  using std::chrono::system_clock;
  // The spare second leaves room to add nsec without overflow.
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (unix_sec > kMaxSec) return system_clock::time_point::max();
  if (unix_sec < -kMaxSec) return system_clock::time_point::min();
  const auto d = std::chrono::nanoseconds(unix_sec * kNanosPerSecond + nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

std::string Time::RFC3339() const {
  const std::int64_t days = FloorDiv(unix_sec, kSecondsPerDay);
  const std::int64_t secs = unix_sec - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(32);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, secs / 3600, 2);
  out += ':';
  AppendPadded(out, secs / 60 % 60, 2);
  out += ':';
  AppendPadded(out, secs % 60, 2);
  if (nsec != 0) {
    std::string frac;
    // Padding to nine digits keeps the leading zeros: 5'000'000 gives "005000000", trimmed to
    // "005". As nsec is not 0, the trimming stops at a non-zero digit.
    AppendPadded(frac, nsec, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  return RFC3339Reader(text).Read();
}

void Formatter<Time>::Format(std::string& out, const Time& t, const FormatSpec& spec) {
  fmt_detail::AppendText(out, t.RFC3339(), spec);
}

}  // namespace zendrels
