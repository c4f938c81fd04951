/*
 * Keeps a process-wide list of callbacks and runs them in registration order, once per period, on
 * a background thread. RegisterReinitStep appends under steps_mu; the ReinitTask thread waits,
 * then calls RunReinitSteps.
 */
#include "host/reinit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zendrels::host {
namespace {

constexpr std::chrono::seconds kPeriod{3600};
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
    for (;;) {
      std::unique_lock lock(m);
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
      lock.unlock();
      // Counted from the last deadline, not from now, so the time the steps take does not shift
      // the schedule.
      next += kPeriod;
      log->Debug(kTag, "started reinit of internal zendrels maps");
      RunReinitSteps();
      log->Debug(kTag, "reinit of internal zendrels maps was successful");
    }
  });
}

ReinitTask::~ReinitTask() = default;  // jthread asks the task to stop and joins it

}  // namespace zendrels::host
