#pragma once
// How a flood of one kind of failure costs one log line per interval: occurrences are
// counted, and a report, when one may go out, carries the number since the one before.
// Not locked; the owner guards it with whatever guards the line it writes.

#include <chrono>
#include <cstdint>
#include <optional>

namespace zendrels {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration every) : every_(every) {}

  // Notes occurrences that wait for the next report.
  void Add(std::uint64_t n = 1) { pending_ += n; }
  std::uint64_t Pending() const { return pending_; }

  // The occurrences held since the last report, once a report may go out at now (the
  // first always may, a forced one too); 0, holding them, while the last is too recent.
  std::uint64_t Take(Clock::time_point now, bool force = false);

  // One occurrence, then Take: 1 for a lone one, more when others were held back.
  std::uint64_t Count(Clock::time_point now = Clock::now(), bool force = false) {
    Add();
    return Take(now, force);
  }

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> last_;
  std::uint64_t pending_ = 0;
};

}  // namespace zendrels
