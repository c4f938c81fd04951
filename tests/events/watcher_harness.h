#pragma once
// Runs one watcher function on a task of its own, as the orchestration does, and lets a
// test take what it queues and see it end; plus a capture of the process logger.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "events/watcher.h"
#include "support/count.h"
#include "support/eventually.h"

namespace zendrels::testing {

using namespace std::chrono_literals;

// Every line the process logger writes, at Debug and above, while it lives.
class LogCapture {
 public:
  explicit LogCapture(const logger::LogLevel& level = logger::LevelDebug())
      : sink_(std::make_shared<Sink>()) {
    logger::Config c;
    c.LogLevel = level;
    c.Destination = logger::DestinationDiscard();
    logger::Update(c);
    logger::Get()->SetWriter(sink_);
  }
  ~LogCapture() {
    logger::Config c;
    c.Destination = logger::DestinationDiscard();
    logger::Update(c);
  }

  std::string Text() const {
    std::lock_guard lk(sink_->mu);
    return sink_->text;
  }
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }
  std::size_t Count(std::string_view s) const { return CountOf(Text(), s); }

 private:
  struct Sink : Writer {
    mutable std::mutex mu;
    std::string text;
    Err Write(std::string_view data) override {
      std::lock_guard lk(mu);
      text.append(data);
      return nullptr;
    }
  };
  std::shared_ptr<Sink> sink_;
};

// A clock on which a second lasts `second` of real time, so that a watcher's polls come at
// test speed; the wall clock is the real one.
class QuickClock final : public events::Clock {
 public:
  explicit QuickClock(std::chrono::steady_clock::duration second) : second_(second) {}
  Time Now() const override { return Time::Now(); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  bool Sleep(std::chrono::steady_clock::duration d, std::stop_token token) override {
    const double seconds = std::chrono::duration<double>(d).count();
    return SleepFor(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds * second_),
        std::move(token));
  }

 private:
  std::chrono::steady_clock::duration second_;
};

// This machine with its /proc and /sys somewhere else and, given a second, a quick clock.
inline std::shared_ptr<const events::Machine> FixtureMachine(
    const std::string& procDir, const std::string& sysDir,
    std::optional<std::chrono::steady_clock::duration> second = std::nullopt) {
  auto m = std::make_shared<events::Machine>(*events::RealMachine());
  if (!procDir.empty()) m->procDir = procDir;
  if (!sysDir.empty()) m->sysDir = sysDir;
  if (second) m->clock = std::make_shared<QuickClock>(*second);
  return m;
}

class WatcherRun {
 public:
  template <class Fn>
  WatcherRun(Fn fn, config::Event event, std::string txnID,
             std::shared_ptr<const events::Machine> machine = events::RealMachine()) {
    thread_ = std::jthread([this, fn, event = std::move(event), txnID = std::move(txnID),
                            machine = std::move(machine)] {
      events::WatchArgs args{stop_.get_token(), out_, wg_, event, nullptr, txnID, machine};
      fn(args);
      finished_.TryPut(true);
    });
  }
  ~WatcherRun() { stop_.request_stop(); }

  // The next queued event, or nothing once the deadline passes.
  std::optional<events::EventMetadata> Take(std::chrono::milliseconds deadline = 10s) {
    return out_.TakeFor(deadline).value;
  }
  // True when the watcher function returned within the deadline.
  bool WaitEnd(std::chrono::milliseconds deadline = 10s) {
    return finished_.TakeFor(deadline).status == ChanStatus::kOk;
  }
  bool StopAndWaitEnd(std::chrono::milliseconds deadline = 10s) {
    stop_.request_stop();
    return WaitEnd(deadline);
  }

 private:
  events::EventChannel out_{0};
  WaitGroup wg_;
  std::stop_source stop_;
  Channel<bool> finished_{1};
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace zendrels::testing
