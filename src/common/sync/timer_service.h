#pragma once
// One thread that runs one-shot callbacks at their deadlines. Timers that must outlive
// the task that armed them (the cold starts) live here, so that the process can stop
// them all at exit instead of leaving stray threads behind.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zendrels {

class TimerService {
 public:
  TimerService();
  ~TimerService();  // Stop()
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn on the service's thread once delay has passed. Ignored after Stop().
  void After(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Drops the pending timers, fires Token(), waits for a running callback and ends the
  // thread.
  void Stop();
  // Fires when the service stops; a callback that may block passes it on so that a stop
  // need not wait for it.
  std::stop_token Token() const { return thread_.get_stop_token(); }
  std::size_t Pending() const;

  // The process-wide service.
  static TimerService& Process();

 private:
  void Run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace zendrels
