#pragma once
// One-shot callbacks at their deadlines. Timers that must outlive the task that armed
// them (the cold starts) live here, so that the process can stop them all at exit
// instead of leaving stray threads behind. Each expiry runs in a task of its own, so a
// callback that waits (for the agent, say) holds up no other.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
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

  // Runs fn in a task of its own once delay has passed. Ignored after Stop().
  void After(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Drops the pending timers, fires Token() and joins every task, running callbacks
  // included.
  void Stop();
  // Fires when the service stops; a callback that may block passes it on so that a stop
  // need not wait for it.
  std::stop_token Token() const { return stop_.get_token(); }
  std::size_t Pending() const;

  // The process-wide service.
  static TimerService& Process();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };

  void Run(std::stop_token stop);
  // Moves the tasks that have ended out of tasks_, for joining without the lock.
  std::list<Task> takeFinishedLocked();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::list<Task> tasks_;
  bool stopped_ = false;
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace zendrels
