#pragma once
// The widening poll interval of the inventory watchers: each sleep is one second longer
// than the last until it reaches `multiple` times the shortest, then it starts over.
// Spreading the polls this way keeps several watchers from waking in lock-step.

#include <cstdint>

namespace zendrels::events {

struct PollSchedule {
  std::int64_t shortest = 10;  // seconds
  std::int64_t multiple = 2;

  // The configured values with the fallbacks for 0 or less (10 seconds, twice).
  static PollSchedule From(std::int64_t pollingIntervalInSec, std::int64_t multiple) {
    return PollSchedule{pollingIntervalInSec > 0 ? pollingIntervalInSec : 10,
                        multiple > 0 ? multiple : 2};
  }

  // The same wait every time.
  static PollSchedule Fixed(std::int64_t seconds) { return PollSchedule{seconds, 1}; }

  std::int64_t First() const { return shortest; }

  // The sleep after one of `current` seconds.
  std::int64_t Next(std::int64_t current) const {
    return current >= shortest * multiple ? shortest : current + 1;
  }
};

}  // namespace zendrels::events
