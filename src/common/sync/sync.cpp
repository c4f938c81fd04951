/*
 * Keeps a lock-free budget of thread starts to fail, a mutex-guarded task counter that wakes
 * waiters at zero, and the parent-to-child stop link.
 */
#include "common/sync/sync.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zendrels {
namespace {
std::atomic<int> threadStartFaults{0};
}  // namespace

void FailNextThreadStarts(int n) {
  threadStartFaults.store(n, std::memory_order_relaxed);
}

bool TakeThreadStartFault() {
  int n = threadStartFaults.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange reloads n, so racing callers never overspend: with 2 stored, two calls
    // return true.
    if (threadStartFaults.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  // Waiters recheck under the lock, so an Add that gets in first keeps them waiting.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

// link_ is destroyed before source_ and waits out a callback running on another thread, so Fire's
// pointer stays valid.
ChildStopSource::ChildStopSource(std::stop_token parent)
    : link_(std::move(parent), Fire{&source_}) {}

}  // namespace zendrels
