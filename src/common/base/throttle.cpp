#include "common/base/throttle.h"

#include <utility>

namespace zendrels {

std::uint64_t Throttle::Take(Clock::time_point now, bool force) {
  if (pending_ == 0) return 0;
  if (!force && last_ && now - *last_ < every_) return 0;
  last_ = now;
  return std::exchange(pending_, 0);
}

}  // namespace zendrels
