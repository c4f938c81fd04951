/*
 * Keeps callbacks in a map ordered by deadline, and one scheduler thread hands each due callback
 * to a thread of its own. After wakes the scheduler so that it looks at the earliest deadline
 * again. mu_ guards the timers, the tasks and the stopped flag, and no thread is joined while it
 * is held.
 */
#include "common/sync/timer_service.h"

namespace zendrels {

TimerService::TimerService() : thread_([this](std::stop_token stop) { Run(stop); }) {}

TimerService::~TimerService() {
  Stop();
}

void TimerService::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  cv_.notify_all();
}

void TimerService::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timers_.clear();
  }
  stop_.request_stop();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // The scheduler has ended by now, so no task can be added after the swap. Joining under mu_
  // would deadlock, as a task needs it to mark itself done.
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins; the callbacks were handed the fired token
}

std::list<TimerService::Task> TimerService::takeFinishedLocked() {
  std::list<Task> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  return finished;
}

std::size_t TimerService::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

TimerService& TimerService::Process() {
  static TimerService service;
  return service;
}

void TimerService::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    const auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // Besides the deadline and the token, an emptied map or an earlier timer ends the wait: with
      // 10 seconds to go, a new 5 second timer sends the loop back to pick the nearer deadline.
      cv_.wait_until(lock, stop, due,
                     [&] { return timers_.empty() || timers_.begin()->first < due; });
      continue;
    }
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    auto& task = tasks_.emplace_back();
    // The task marks itself done under the lock, which is held here until the thread
    // has been stored.
    task.thread = std::jthread([this, fn = std::move(fn), done = &task.done] {
      fn();
      std::lock_guard lock(mu_);
      *done = true;
    });
    auto finished = takeFinishedLocked();
    lock.unlock();
    finished.clear();
    lock.lock();
  }
}

}  // namespace zendrels
