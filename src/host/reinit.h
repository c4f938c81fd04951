#pragma once
// The hourly re-initialisation of long-lived in-memory maps. Modules that keep such
// maps register a step; the task started at start-up runs every step once an hour.

#include <functional>
#include <memory>

#include "common/logger/logger.h"

namespace zendrels::host {

void RegisterReinitStep(std::function<void()> step);
void RunReinitSteps();

// Owns the hourly task; stopping it (or destroying the object) ends and joins it.
class ReinitTask {
 public:
  explicit ReinitTask(logger::LogPtr log);
  ~ReinitTask();
  ReinitTask(const ReinitTask&) = delete;
  ReinitTask& operator=(const ReinitTask&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zendrels::host
