#pragma once
// Sleeping children that make the process table as large as a benchmark asks.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zendrels::bench {

inline std::size_t CountProcesses() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') ++n;
  }
  return n;
}

// Children that pause until they are killed; grown or shrunk to order.
class Sleepers {
 public:
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  bool SetTo(std::size_t total) {
    std::size_t have = CountProcesses();
    while (have > total && !pids_.empty()) {
      ::kill(pids_.back(), SIGKILL);
      ::waitpid(pids_.back(), nullptr, 0);
      pids_.pop_back();
      --have;
    }
    while (have < total) {
      const pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) {
        for (;;) ::pause();
      }
      pids_.push_back(pid);
      ++have;
    }
    return true;
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace zendrels::bench
