#pragma once
// A point in time that, unlike std::chrono::system_clock, reaches back to year 1:
// the zero value is 0001-01-01T00:00:00Z, the "never set" time of the records.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/errors.h"

namespace zendrels {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero time (year 1).
  static constexpr std::int64_t kZeroUnix = -62135596800;
  std::int64_t unix_sec = kZeroUnix;
  std::int32_t nsec = 0;  // 0..999'999'999

  static Time Now();
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  std::chrono::system_clock::time_point ToTimePoint() const;

  // RFC 3339 in UTC with "Z"; fraction digits trimmed of trailing zeros, none when zero.
  std::string RFC3339() const;
  // Reads RFC 3339 text: "Z" or a +hh:mm / -hh:mm offset, with or without a fraction
  // (digits beyond nanoseconds are dropped).
  static Result<Time> ParseRFC3339(std::string_view text);

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

struct FormatSpec;
template <class T>
struct Formatter;

template <>
struct Formatter<Time> {
  static void Format(std::string& out, const Time& t, const FormatSpec& spec);
};

}  // namespace zendrels
