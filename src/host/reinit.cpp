#include "host/reinit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/memory.h"

namespace zendrels::host {
namespace {

constexpr std::chrono::seconds kPeriod{3600};
// Start-up, the first cycles and the cold starts have run by then; their code need not stay
// resident.
constexpr std::chrono::seconds kStartupCodeDone{60};
constexpr std::string_view kTag = "zendrel-plugin";

std::mutex steps_mu;
std::vector<std::function<void()>>& Steps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

}  // namespace

void RegisterReinitStep(std::function<void()> step) {
  std::lock_guard lock(steps_mu);
  Steps().push_back(std::move(step));
}

void RunReinitSteps() {
  // Runs a copy so that the lock is free meanwhile: a step may register another without deadlock,
  // and that one first runs next round.
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(steps_mu);
    steps = Steps();
  }
  for (auto& step : steps) step();
}

struct ReinitTask::State {
  std::jthread thread;
};

ReinitTask::ReinitTask(logger::LogPtr log) : state_(std::make_unique<State>()) {
  state_->thread = std::jthread([log = std::move(log)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + kPeriod;
    const auto codeRelease = std::chrono::steady_clock::now() + kStartupCodeDone;
    bool codeReleased = false;
    for (;;) {
      std::unique_lock lock(m);
      const auto wake = codeReleased ? next : std::min(next, codeRelease);
      if (cv.wait_until(lock, stop, wake, [] { return false; }) || stop.stop_requested()) return;
      lock.unlock();
      if (!codeReleased && std::chrono::steady_clock::now() >= codeRelease) {
        codeReleased = true;
        ReleaseCodePages();
      }
      if (std::chrono::steady_clock::now() < next) continue;
      next += kPeriod;
      log->Debug(kTag, "started reinit of internal zendrels maps");
      RunReinitSteps();
      log->Debug(kTag, "reinit of internal zendrels maps was successful");
      // What the reinit and an hour of rare paths ran goes back to the page cache.
      ReleaseCodePages();
    }
  });
}

ReinitTask::~ReinitTask() = default;  // jthread asks the task to stop and joins it

}  // namespace zendrels::host
