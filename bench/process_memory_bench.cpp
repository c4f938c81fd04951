// The plugin's memory around a full process table: steady RSS, the peak while a table goes
// to the agent, and RSS after it, against the table's payload, at several table sizes.
//
// The bench forks sleeping children until /proc lists the asked number of processes, then
// runs the plugin (and, side by side with it, a second plugin program when PLUGIN_BEFORE
// names one) against an agent simulator of its own, with one process event that sends
// the whole table every 4 seconds and polls every second at INFO. For each of several
// periods: the RSS 2 s after a table reached the agent is the steady figure; the peak is
// then reset (clear_refs) and read again once the next table has reached the agent and a
// second has passed, with the RSS at that moment. The floor of the peak is the steady RSS
// plus twice the payload.
//
// Usage: process_memory_bench [processes...]   (default 1000 5000 20000)
//        PLUGIN_BEFORE=<other plugin> PERIODS=<n, default 3>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent-sim/agentsim.h"
#include "proc_stats.h"
#include "sleepers.h"

extern char** environ;

namespace {

using namespace zendrels;
using bench::ReadWhole;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::CountProcesses;
using bench::Sleepers;

long StatusKb(pid_t pid, const char* key) {
  std::istringstream in(ReadWhole("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// One plugin program with its own simulator and folder.
struct Subject {
  std::string label;
  std::string program;
  std::string dir;
  std::unique_ptr<agentsim::AgentSim> sim;
  pid_t pid = -1;
  std::mutex mu;
  std::size_t tables = 0;  // full tables received
  std::size_t payload = 0;
  Clock::time_point lastTable;

  struct Sample {
    long steady, peak, after;
    std::size_t payload;
  };
  std::vector<Sample> samples;

  bool Start() {
    char tmpl[] = "/tmp/zr-membench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    agentsim::Options opts;
    opts.pluginToAgentPath = dir + "/p2a.sock";
    opts.loggerPath = dir + "/logger.sock";
    opts.keepEvents = false;
    opts.onEvent = [this](const agentsim::ReceivedEvent& ev) {
      // Start and stop reports are a few records; a table is thousands.
      if (ev.taskBody.size() < 64 * 1024) return;
      std::lock_guard lk(mu);
      ++tables;
      payload = ev.taskBody.size();
      lastTable = Clock::now();
    };
    auto s = agentsim::AgentSim::Start(opts);
    if (!s.ok()) {
      std::fprintf(stderr, "agent simulator: %s\n", ErrorText(s.err).c_str());
      return false;
    }
    sim = std::move(s.value);
    std::ofstream(dir + "/cfg.json") << R"({"pluginPath": {"shutdown": "/s", "reloadConfig": "/r"},
      "agentPath": {"data": "/zendrels/data"}, "logLevel": "INFO",
      "events": [{"name": "perfProcess", "type": "process", "sendSnapShotOnStartUp": true,
      "api": {"alertServices": ["zr-no-such-process"], "pollingIntervalInSec": 1,
      "sendFullSnapshotInSeconds": 4}}]})";
    const std::string args[] = {program,           dir + "/cfg.json", dir + "/plugin.log",
                                dir + "/a2p.sock", dir + "/p2a.sock", dir + "/logger.sock"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }

  std::size_t Tables() {
    std::lock_guard lk(mu);
    return tables;
  }

  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (sim) sim->Stop();
    sim.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool WaitTables(std::vector<std::unique_ptr<Subject>>& subjects, const std::vector<std::size_t>& n,
                std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < subjects.size(); ++i) all = all && subjects[i]->Tables() >= n[i];
    if (all) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 5000, 20000};
  const int periods = std::getenv("PERIODS") ? std::atoi(std::getenv("PERIODS")) : 3;

  std::vector<std::pair<std::string, std::string>> programs = {
      {"this", std::string(ZR_BINARY_DIR) + "/src/host/zendrels-plugin"}};
  if (const char* before = std::getenv("PLUGIN_BEFORE")) programs.emplace_back("before", before);

  Sleepers sleepers;
  int failed = 0;
  for (std::size_t size : sizes) {
    // Room for the plugins and the simulators' threads, which are processes' tasks, not
    // processes: the table holds `size` entries while the plugins read it.
    if (!sleepers.SetTo(size - programs.size())) {
      std::fprintf(stderr, "cannot start %zu sleeping processes\n", size);
      return 1;
    }
    std::vector<std::unique_ptr<Subject>> subjects;
    for (const auto& [label, program] : programs) {
      auto s = std::make_unique<Subject>();
      s->label = label;
      s->program = program;
      if (!s->Start()) return 1;
      subjects.push_back(std::move(s));
    }
    std::vector<std::size_t> want(subjects.size(), 1);
    if (!WaitTables(subjects, want, std::chrono::seconds(60))) {
      std::fprintf(stderr, "no table reached the agent at %zu processes\n", size);
      return 1;
    }
    for (int p = 0; p < periods; ++p) {
      // Each plugin keeps its own schedule; sample each 2 s after its last table.
      for (auto& s : subjects) want[&s - &subjects[0]] = s->Tables() + 1;
      std::vector<long> steady(subjects.size(), -1);
      std::vector<bool> reset(subjects.size(), false);
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      bool done = false;
      std::vector<bool> finished(subjects.size(), false);
      while (!done && Clock::now() < deadline) {
        done = true;
        for (std::size_t i = 0; i < subjects.size(); ++i) {
          Subject& s = *subjects[i];
          if (finished[i]) continue;
          done = false;
          std::size_t tables;
          Clock::time_point last;
          std::size_t payload;
          {
            std::lock_guard lk(s.mu);
            tables = s.tables;
            last = s.lastTable;
            payload = s.payload;
          }
          const auto now = Clock::now();
          if (!reset[i] && tables < want[i] && now - last >= std::chrono::seconds(2)) {
            steady[i] = StatusKb(s.pid, "VmRSS:");
            ResetPeak(s.pid);
            reset[i] = true;
          } else if (reset[i] && tables >= want[i] && now - last >= std::chrono::seconds(1)) {
            s.samples.push_back(
                {steady[i], StatusKb(s.pid, "VmHWM:"), StatusKb(s.pid, "VmRSS:"), payload});
            finished[i] = true;
          } else if (!reset[i] && tables >= want[i]) {
            ++want[i];  // missed the quiet moment of this period: take the next
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::printf("%zu processes (/proc lists %zu)\n", size, CountProcesses());
    for (auto& s : subjects) {
      for (const auto& x : s->samples) {
        const double payloadKb = static_cast<double>(x.payload) / 1024.0;
        const double floorKb = static_cast<double>(x.steady) + 2 * payloadKb;
        const bool ok = static_cast<double>(x.peak) <= floorKb;
        if (s->label == "this" && !ok) ++failed;
        std::printf(
            "  %-6s payload %8.0f KiB  steady %7ld KiB  peak %7ld KiB  after %7ld KiB  "
            "(peak-steady)/payload %.2f  floor steady+2x payload %8.0f KiB  %s\n",
            s->label.c_str(), payloadKb, x.steady, x.peak, x.after,
            (static_cast<double>(x.peak - x.steady)) / payloadKb, floorKb, ok ? "within" : "OVER");
      }
      s->Stop();
    }
  }
  return failed == 0 ? 0 : 3;
}
