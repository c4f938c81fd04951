#include "common/base/sleep.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace zendrels {

bool SleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing else notifies this variable: the wait ends on the token or the deadline only.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop) {
  return SleepUntil(std::chrono::steady_clock::now() + d, std::move(stop));
}

}  // namespace zendrels
