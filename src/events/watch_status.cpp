/*
 * Keeps one process-wide board of counters and last errors, a row per watcher, behind a single
 * mutex. NewGeneration empties it, Add gives a key its row, and Delivered, NoteError and the Cycle
 * destructor change that row through With. Snapshot copies the rows out under the same lock. A
 * report whose key has no row is dropped silently, so Add has to come before a watcher's first
 * report.
 */
#include "events/watch_status.h"

#include <map>
#include <mutex>

namespace zendrels::events::status {
namespace {

// Reports come a few times a minute per watcher; one lock for the whole board is plenty.
struct Board {
  std::mutex mu;
  // Positions stay valid because rows are only appended and both containers are cleared together;
  // erasing a single row would shift the ones after it.
  std::map<std::string, std::size_t> index;  // key -> place in figures
  std::vector<WatcherFigures> figures;
};

Board& board() {
  static Board b;
  return b;
}

// The source a watcher of this event learns from, as the configuration asks for it.
std::string SourceOf(const config::Event& event, const config::Config& cfg) {
  if (event.Type == "process") {
    return cfg.ProcessEventsRealtime && !event.API.AlertServices.empty() ? "connector, polling"
                                                                         : "polling";
  }
  if (event.Type == "service") return cfg.ServiceEventsRealtime ? "bus, polling" : "polling";
  if (event.Type == "disk" || event.Type == "linuxInstalledSoftware") return "polling";
  return "none";
}

// fn runs with the board locked, and the mutex is not recursive, so fn must not call anything here
// that locks it again.
template <class Fn>
void With(const std::string& key, Fn&& fn) {
  Board& b = board();
  std::lock_guard lock(b.mu);
  auto it = b.index.find(key);
  if (it != b.index.end()) fn(b.figures[it->second]);
}

}  // namespace

void NewGeneration() {
  Board& b = board();
  std::lock_guard lock(b.mu);
  b.index.clear();
  b.figures.clear();
}

void Add(const std::string& key, const config::Event& event, const config::Config& cfg) {
  WatcherFigures f;
  f.Name = event.Name;
  f.Kind = event.Type;
  f.Source = SourceOf(event, cfg);
  Board& b = board();
  std::lock_guard lock(b.mu);
  // A key added twice keeps its first row and figures. Otherwise the position is taken before the
  // append: with two rows present the new key maps to 2, the slot push_back then fills.
  if (b.index.contains(key)) return;
  b.index.emplace(key, b.figures.size());
  b.figures.push_back(std::move(f));
}

void Delivered(const std::string& key, Outcome outcome, const std::string& why) {
  With(key, [&](WatcherFigures& f) {
    switch (outcome) {
      case Outcome::kSent:
        ++f.Sent;
        break;
      case Outcome::kDropped:
        ++f.Dropped;
        break;
      case Outcome::kHeld:
      case Outcome::kSpooled:
        ++f.Spooled;
        break;
    }
    // A delivery without a reason leaves the earlier error standing, so LastError can be older
    // than the latest success.
    if (!why.empty()) {
      f.LastError = why;
      f.LastErrorAt = Time::Now();
    }
  });
}

void NoteError(const std::string& key, const std::string& text) {
  With(key, [&](WatcherFigures& f) {
    f.LastError = text;
    f.LastErrorAt = Time::Now();
  });
}

Cycle::Cycle(std::string key, std::stop_token token, bool ran)
    : key_(std::move(key)),
      token_(std::move(token)),
      ran_(ran),
      start_(std::chrono::steady_clock::now()) {}

Cycle::~Cycle() {
  if (!ran_ || token_.stop_requested()) return;
  // Taken before With, so that waiting for the lock does not count as cycle time.
  const auto length = std::chrono::steady_clock::now() - start_;
  With(key_, [&](WatcherFigures& f) {
    f.LastCycleAt = Time::Now();
    f.LastCycleMs = std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
    ++f.Cycles;
  });
}

std::vector<WatcherFigures> Snapshot() {
  Board& b = board();
  std::lock_guard lock(b.mu);
  return b.figures;
}

}  // namespace zendrels::events::status
