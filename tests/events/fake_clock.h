#pragma once
// A clock the test drives: its sleeps take no real time and end only when the test allows
// them, so a watcher's cycles, and what it reads of the time in them, are the test's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "common/base/time.h"
#include "events/machine.h"

namespace zendrels::testing {

using namespace std::chrono_literals;

// 2024-01-02T03:04:05Z
inline Time StartTime() {
  Time t;
  t.unix_sec = 1704164645;
  return t;
}

// Far from the steady clock's zero point, which marks "nothing pending".
inline std::chrono::steady_clock::time_point SteadyStart() {
  return std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
}

inline Time Plus(Time t, std::chrono::nanoseconds d) {
  constexpr std::int64_t kNs = 1'000'000'000;
  const std::int64_t total = t.nsec + d.count();
  std::int64_t carry = total / kNs;
  std::int64_t nsec = total % kNs;
  if (nsec < 0) {
    nsec += kNs;
    --carry;
  }
  t.unix_sec += carry;
  t.nsec = static_cast<std::int32_t>(nsec);
  return t;
}

// A clock whose sleeps take no real time. Each sleep waits until the test allows one
// more; Idle() tells when the watcher has used up what it was allowed and is waiting
// again, i.e. it is not stuck in a put. A sleep moves the wall and the steady clock
// alike; StepWall moves the wall clock alone, as a clock set by hand or by NTP does.
class FakeClock final : public events::Clock {
 public:
  explicit FakeClock(Time start = StartTime()) : now_(start) {}

  Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }

  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }

  bool Sleep(std::chrono::steady_clock::duration d, std::stop_token token) override {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    const bool allowed = cv_.wait(lk, token, [&] { return allowed_ > 0; });
    --waiting_;
    if (!allowed) return false;
    --allowed_;
    cv_.notify_all();
    now_ = Plus(now_, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    steady_ += d;
    last_sleep_ = d;
    ++sleeps_;
    return true;
  }

  void Allow(int cycles) {
    std::lock_guard lk(mu_);
    allowed_ += cycles;
    cv_.notify_all();
  }

  // True once every allowed sleep has been taken and the sleeper waits for more.
  bool Idle(std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, deadline, [&] { return allowed_ == 0 && waiting_ > 0; });
  }

  // True once every allowed sleep has been taken (the last cycle may still be running).
  bool Consumed(std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, deadline, [&] { return allowed_ == 0; });
  }

  // Allows `cycles` sleeps and waits until they are used up.
  bool Run(int cycles) {
    Allow(cycles);
    return Idle();
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ = Plus(now_, d);
    steady_ += d;
  }

  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ = Plus(now_, d);
  }

  std::chrono::steady_clock::duration LastSleep() const {
    std::lock_guard lk(mu_);
    return last_sleep_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  std::chrono::steady_clock::time_point steady_ = SteadyStart();
  int allowed_ = 0;
  int waiting_ = 0;
  int sleeps_ = 0;
  std::chrono::steady_clock::duration last_sleep_{};
};

}  // namespace zendrels::testing
