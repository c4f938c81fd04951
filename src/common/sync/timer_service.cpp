#include "common/sync/timer_service.h"

namespace zendrels {

TimerService::TimerService() : thread_([this](std::stop_token stop) { Run(stop); }) {}

TimerService::~TimerService() { Stop(); }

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
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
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
      cv_.wait_until(lock, stop, due, [&] { return timers_.empty() || timers_.begin()->first < due; });
      continue;
    }
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace zendrels
