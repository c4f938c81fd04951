#pragma once
// JSON forms of the logger's settings, for configuration records that carry them.
// A level or destination is written as its quoted word and read leniently: the raw token
// is trimmed and upper-cased, and anything unknown (a number, null, "warn " with a blank
// inside the quotes) reads as INFO or FILE. Reading never fails.

#include <string>
#include <string_view>

#include "common/base/record.h"
#include "common/json/json.h"
#include "common/logger/logger.h"

namespace zendrels::json {

template <>
struct Codec<logger::LogLevel> {
  static constexpr std::string_view name = "LogLevel";
  static Err Read(const Value& v, logger::LogLevel& out, std::string_view /*where*/) {
    out = logger::ParseLogLevel(v.dump());
    return nullptr;
  }
  static void Write(std::string& out, const logger::LogLevel& v) {
    // An unset record has no word of its own; null reads back as the default.
    out += v.value.empty() ? std::string_view("null") : std::string_view(v.value);
  }
};

template <>
struct Codec<logger::Destination> {
  static constexpr std::string_view name = "Destination";
  static Err Read(const Value& v, logger::Destination& out, std::string_view /*where*/) {
    out = logger::ParseDestination(v.dump());
    return nullptr;
  }
  static void Write(std::string& out, const logger::Destination& v) {
    out += v.value.empty() ? std::string_view("null") : std::string_view(v.value);
  }
};

}  // namespace zendrels::json

namespace zendrels {

template <>
struct Record<logger::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields =
      std::make_tuple(Field("Name", &logger::Config::Name, "name"),
                      Field("FileName", &logger::Config::FileName, "filename"),
                      Field("MaxSize", &logger::Config::MaxSize, "maxsize"),
                      Field("MaxAge", &logger::Config::MaxAge, "maxage"),
                      Field("MaxBackups", &logger::Config::MaxBackups, "maxbackups"),
                      Field("ServiceName", &logger::Config::ServiceName, "servicename"),
                      Field("Filler", &logger::Config::Filler, "filler"),
                      Field("LogLevel", &logger::Config::LogLevel, "logLevel"),
                      Field("Destination", &logger::Config::Destination, "destination"),
                      Field("CallDepth", &logger::Config::CallDepth));
};

}  // namespace zendrels
