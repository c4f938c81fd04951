#pragma once
// The one way a task waits out time: ended early by its stop token, never by anything else.

#include <chrono>
#include <stop_token>

namespace zendrels {

// Sleeps for the duration unless the token fires first. True when the full time passed,
// false when the token fired (already before the call, or during it).
bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop);
bool SleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace zendrels
