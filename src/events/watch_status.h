#pragma once
// How each watcher of the current generation is doing, for the opt-in status route: when
// it last finished a cycle and how long that took, what its delivery task sent, dropped
// or spooled, and its last error. Watchers and the orchestration report here with one
// call each; nothing reads it but the route, so the figures cost a lock per cycle and per
// event and change nothing of what the plugin does.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/record.h"
#include "common/base/time.h"
#include "model/config/config.h"

namespace zendrels::events::status {

struct WatcherFigures {
  std::string Name;
  std::string Kind;    // the event's type
  std::string Source;  // how it learns of changes, as configured: polling, bus, connector...
  std::optional<Time> LastCycleAt;  // end of the last completed cycle; none yet: null
  std::int64_t LastCycleMs = 0;     // its length
  std::int64_t Cycles = 0;
  std::int64_t Sent = 0;
  std::int64_t Dropped = 0;
  std::int64_t Spooled = 0;
  std::string LastError;
  std::optional<Time> LastErrorAt;
};

// kHeld: spooled behind events already waiting; kSpooled: spooled after a failed attempt.
enum class Outcome { kSent, kDropped, kHeld, kSpooled };

// A new generation of watchers starts: the last one's are forgotten.
void NewGeneration();
// One watcher of the generation, known by the transaction id it starts with (the key of
// every later report).
void Add(const std::string& key, const config::Event& event, const config::Config& cfg);
// What became of one event of that watcher; `why` is the failure when there was one.
void Delivered(const std::string& key, Outcome outcome, const std::string& why = {});
void NoteError(const std::string& key, const std::string& text);

// One cycle of a watcher, timed from construction to destruction. A cycle that did not
// run (`ran` false) or was cut short by the token is not counted.
class Cycle {
 public:
  Cycle(std::string key, std::stop_token token, bool ran = true);
  ~Cycle();
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;
  void Failed(const std::string& text) const { NoteError(key_, text); }

 private:
  std::string key_;
  std::stop_token token_;
  bool ran_;
  std::chrono::steady_clock::time_point start_;
};

// The current generation's watchers, in the order they were added.
std::vector<WatcherFigures> Snapshot();

}  // namespace zendrels::events::status

namespace zendrels {

template <>
struct Record<events::status::WatcherFigures> {
  static constexpr std::string_view name = "WatcherFigures";
  using W = events::status::WatcherFigures;
  static constexpr auto fields = std::make_tuple(
      Field("Name", &W::Name, "name"), Field("Kind", &W::Kind, "kind"),
      Field("Source", &W::Source, "source"), Field("LastCycleAt", &W::LastCycleAt, "lastCycleAt"),
      Field("LastCycleMs", &W::LastCycleMs, "lastCycleMs"), Field("Cycles", &W::Cycles, "cycles"),
      Field("Sent", &W::Sent, "sent"), Field("Dropped", &W::Dropped, "dropped"),
      Field("Spooled", &W::Spooled, "spooled"), Field("LastError", &W::LastError, "lastError"),
      Field("LastErrorAt", &W::LastErrorAt, "lastErrorAt"));
};

}  // namespace zendrels
