#pragma once
// Waiting for a condition that another thread or process brings about. The short pause
// between looks only spaces them out; what the test waits for is the condition itself.

#include <chrono>
#include <functional>
#include <thread>

namespace zendrels::testing {

inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zendrels::testing
