// The plugin's own CPU per process poll at INFO, side by side with the floor: the bare read
// of the same /proc files (list /proc; per process one read of its status file and one
// read of its exe link), done by a thread of this bench at the same pace over the same
// interval.
//
// The plugin (and a second plugin program beside it when PLUGIN_BEFORE names one) runs one
// process event that watches a name nobody has, polling every second, no full tables, at
// INFO, against an agent simulator. Its CPU is the sum of every thread's time on the CPU
// (/proc/PID/task/*/schedstat, in nanoseconds), idle threads included; the floor's is its
// thread's CPU clock.
//
// Usage: process_poll_bench [seconds, default 30] [processes...]   (default 1000 5000)

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent-sim/agentsim.h"
#include "proc_floor.h"
#include "proc_stats.h"
#include "sleepers.h"

extern char** environ;

namespace {

using namespace zendrels;
using bench::ReadWhole;
using bench::TasksCpuNs;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Subject {
  std::string label, program, dir;
  std::unique_ptr<agentsim::AgentSim> sim;
  pid_t pid = -1;

  bool Start() {
    char tmpl[] = "/tmp/zr-pollbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    agentsim::Options opts;
    opts.pluginToAgentPath = dir + "/p2a.sock";
    opts.loggerPath = dir + "/logger.sock";
    opts.keepEvents = false;
    auto s = agentsim::AgentSim::Start(opts);
    if (!s.ok()) return false;
    sim = std::move(s.value);
    std::ofstream(dir + "/cfg.json") << R"({"pluginPath": {"shutdown": "/s", "reloadConfig": "/r"},
      "agentPath": {"data": "/zendrels/data"}, "logLevel": "INFO",
      "events": [{"name": "perfProcess", "type": "process",
      "api": {"alertServices": ["zr-no-such-process"], "pollingIntervalInSec": 1}}]})";
    const std::string args[] = {program,           dir + "/cfg.json", dir + "/plugin.log",
                                dir + "/a2p.sock", dir + "/p2a.sock", dir + "/logger.sock"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, nullptr, 0);
    }
    if (sim) sim->Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 5000};
  std::vector<std::pair<std::string, std::string>> programs = {
      {"this", std::string(ZR_BINARY_DIR) + "/src/host/zendrels-plugin"}};
  if (const char* before = std::getenv("PLUGIN_BEFORE")) programs.emplace_back("before", before);

  bench::Sleepers sleepers;
  for (std::size_t size : sizes) {
    if (!sleepers.SetTo(size - programs.size())) return 1;
    std::vector<std::unique_ptr<Subject>> subjects;
    for (const auto& [label, program] : programs) {
      auto s = std::make_unique<Subject>();
      s->label = label;
      s->program = program;
      if (!s->Start()) return 1;
      subjects.push_back(std::move(s));
    }
    // Past start-up (configuration, the first cycles).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> cpu0;
    for (auto& s : subjects) cpu0.push_back(TasksCpuNs(s->pid));
    double floorNs = 0;
    int floorReads = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < seconds; ++i) {
      const double a = ThreadCpuNs();
      zendrels::bench::ProcFloorRead();
      floorNs += ThreadCpuNs() - a;
      ++floorReads;
      std::this_thread::sleep_until(t0 + std::chrono::seconds(i + 1));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%zu processes (/proc lists %zu), %.0f s, one poll a second\n", size,
                bench::CountProcesses(), wall);
    const double floorMs = floorNs / floorReads / 1e6;
    std::printf("  floor  bare read of the same files: %.2f ms per read\n", floorMs);
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const double ms = (TasksCpuNs(subjects[i]->pid) - cpu0[i]) / 1e6 / wall;
      std::printf("  %-6s own CPU per poll (every thread): %.2f ms, ratio %.2f (goal <= 1.2)\n",
                  subjects[i]->label.c_str(), ms, ms / floorMs);
      subjects[i]->Stop();
    }
  }
  return 0;
}
