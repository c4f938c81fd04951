#pragma once
// The process's diagnostic channel: one line per call, in the fixed layout
//   YYYY/MM/DD HH:MM:SS.uuuuuu host SERVICE tag file.cpp:LINE: LEVEL  message
// Loggers live in a process-wide registry by name; Get() returns the process's own.
// Logging never throws into, or reports an error to, its callers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/base/errors.h"
#include "common/base/format.h"
#include "common/base/io.h"

namespace zendrels::logger {

struct LogLevel {
  int order = 0;
  std::string name;   // six characters, padded with blanks; empty: never set (reads as INFO)
  std::string value;  // the JSON form, quotation marks included

  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

const LogLevel& LevelOff();
const LogLevel& LevelFatal();
const LogLevel& LevelError();
const LogLevel& LevelWarn();
const LogLevel& LevelInfo();
const LogLevel& LevelDebug();
const LogLevel& LevelTrace();

// Reads a raw JSON token (e.g. "\"warn\"") by the level rules: trimmed, upper-cased,
// compared with the quoted words; anything else reads as INFO. Never fails.
LogLevel ParseLogLevel(std::string_view raw_token);

struct Destination {
  int order = 0;
  std::string value;  // JSON form, quotation marks included

  friend bool operator==(const Destination&, const Destination&) = default;
};

const Destination& DestinationFile();
const Destination& DestinationStdout();
const Destination& DestinationStderr();
const Destination& DestinationDiscard();
Destination ParseDestination(std::string_view raw_token);

}  // namespace zendrels::logger

namespace zendrels {

// %v (and %s, %q) print the bare word: INFO, WARN, FILE; an unset record prints nothing.
template <>
struct Formatter<logger::LogLevel> {
  static void Format(std::string& out, const logger::LogLevel& v, const FormatSpec& spec);
};
template <>
struct Formatter<logger::Destination> {
  static void Format(std::string& out, const logger::Destination& v, const FormatSpec& spec);
};

}  // namespace zendrels

namespace zendrels::logger {

// The logger's settings (not the plugin's configuration record).
struct Config {
  std::string Name;
  std::string FileName;
  std::int64_t MaxSize = 0;     // megabytes
  std::int64_t MaxAge = 0;      // days
  std::int64_t MaxBackups = 0;  // rotated files kept
  std::string ServiceName;
  std::string Filler;
  ::zendrels::logger::LogLevel LogLevel;
  ::zendrels::logger::Destination Destination;
  int CallDepth = 0;
  // For a logger opened before the configuration that sets MaxBackups is known: it
  // removes no backup by count, so that it cannot take away what that configuration
  // keeps. Not part of the JSON form.
  bool KeepBackups = false;

  // The effective values, with the defaults substituted.
  std::string name() const;
  std::string fileName() const;
  std::int64_t maxSize() const;
  std::int64_t maxAge() const;
  std::int64_t maxBackups() const;
  std::string serviceName() const;
  std::string filler() const;
  ::zendrels::logger::LogLevel logLevel() const;
  int calldepth() const;
};

// The log file used when FileName is empty: in directory `dir`, "<process>.log", or
// "<process>-<name without blanks>.log" when the logger's name is not the process name.
std::string DefaultFileName(const std::string& process, const std::string& dir,
                            const std::string& name);

// A format text together with the source position of the call that passed it.
struct FmtLoc {
  std::string_view fmt;
  std::source_location loc;

  FmtLoc(const char* f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
  FmtLoc(std::string_view f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
  FmtLoc(const std::string& f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
};

class Log {
 public:
  virtual ~Log() = default;

  template <class... A>
  void Debug(std::string_view tag, FmtLoc f, const A&... a) {
    Emit(kDebug, tag, 0, {}, f, a...);
  }
  template <class... A>
  void DebugWithLevel(std::string_view tag, int depth, FmtLoc f, const A&... a) {
    Emit(kDebug, tag, depth, {}, f, a...);
  }
  template <class... A>
  void Error(std::string_view tag, std::string_view category, FmtLoc f, const A&... a) {
    Emit(kError, tag, 0, category, f, a...);
  }
  template <class... A>
  void ErrorWithLevel(std::string_view tag, int depth, std::string_view category, FmtLoc f,
                      const A&... a) {
    Emit(kError, tag, depth, category, f, a...);
  }
  // Writes only; the caller decides whether the process ends.
  template <class... A>
  void Fatal(std::string_view tag, std::string_view category, FmtLoc f, const A&... a) {
    Emit(kFatal, tag, 0, category, f, a...);
  }
  template <class... A>
  void FatalWithLevel(std::string_view tag, int depth, std::string_view category, FmtLoc f,
                      const A&... a) {
    Emit(kFatal, tag, depth, category, f, a...);
  }
  template <class... A>
  void Info(std::string_view tag, FmtLoc f, const A&... a) {
    Emit(kInfo, tag, 0, {}, f, a...);
  }
  template <class... A>
  void InfoWithLevel(std::string_view tag, int depth, FmtLoc f, const A&... a) {
    Emit(kInfo, tag, depth, {}, f, a...);
  }
  template <class... A>
  void Trace(std::string_view tag, FmtLoc f, const A&... a) {
    Emit(kTrace, tag, 0, {}, f, a...);
  }
  template <class... A>
  void TraceWithLevel(std::string_view tag, int depth, FmtLoc f, const A&... a) {
    Emit(kTrace, tag, depth, {}, f, a...);
  }
  template <class... A>
  void Warn(std::string_view tag, FmtLoc f, const A&... a) {
    Emit(kWarn, tag, 0, {}, f, a...);
  }
  template <class... A>
  void WarnWithLevel(std::string_view tag, int depth, FmtLoc f, const A&... a) {
    Emit(kWarn, tag, depth, {}, f, a...);
  }

  // The current output.
  virtual std::shared_ptr<WriteCloser> GetWriter() = 0;
  // The configured level, INFO when unset.
  virtual ::zendrels::logger::LogLevel LogLevel() const = 0;
  // Closes the current output and writes to w from now on; w itself is never closed.
  virtual void SetWriter(std::shared_ptr<Writer> w) = 0;

  // True when a line of that level order would be written.
  bool Enabled(int order) const { return order <= threshold_.load(std::memory_order_relaxed); }

  static constexpr int kFatal = 10, kError = 20, kWarn = 30, kInfo = 40, kDebug = 50, kTrace = 60;

 protected:
  // Formats and writes one line; called only when the level is enabled.
  virtual void Output(int order, std::string_view tag, int depth, std::string_view category,
                      const FmtLoc& f, std::span<const FormatArg> args) = 0;

  std::atomic<int> threshold_{kInfo};

 private:
  template <class... A>
  void Emit(int order, std::string_view tag, int depth, std::string_view category, const FmtLoc& f,
            const A&... a) {
    if (!Enabled(order)) return;
    if constexpr (sizeof...(A) == 0) {
      Output(order, tag, depth, category, f, {});
    } else {
      const FormatArg list[] = {FormatArg(a)...};
      Output(order, tag, depth, category, f, list);
    }
  }
};

using LogPtr = std::shared_ptr<Log>;

// Registers a new logger under config.name(); an existing name returns that logger and
// the error "LoggerAlreadyInitialized for name :: %s and File :: %s".
Result<LogPtr> Create(const Config& config);
// Reconfigures the logger registered under config.name(), or creates it.
Result<LogPtr> Update(const Config& config);
// Looks a logger up; an empty name stands for the process name, which is created with
// defaults on first use. Any other unknown name is a programming error and throws.
LogPtr GetViaName(const std::string& name);
// The process's own logger.
LogPtr Get();

// Lines that could not be written (a failed write or rotation, a line longer than the
// file's limit) are counted; the count goes to standard error at most once a second, as
// "zendrels logger: N line(s) could not be written since the last report (ERROR)". Tests
// may send the report elsewhere and give the clock; null restores both.
void SetLostLineReport(std::shared_ptr<Writer> sink,
                       std::function<std::chrono::steady_clock::time_point()> now = {});
// Lines lost since the process started, reported or not.
std::uint64_t LostLines();

}  // namespace zendrels::logger
