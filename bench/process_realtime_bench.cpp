// Process events as they happen, end to end: the plugin with "processEventsRealtime" and a
// simulated agent that answers at once.
//
// 1. Latency: a watched program is started 300 times; from just before the spawn to the
//    agent reading the start report, next to the floor: a bare connector socket in this
//    process seeing the same exec.
// 2. Storm: short watched processes at a target rate for a while (default 10,000 per second
//    for 10 s); the plugin's CPU per 1,000 exec/exit pairs, its memory before and after,
//    how many names could not be read, overflows, and what reached the agent.
//
// 3. Slow agent ("slow" as the first argument): the agent answers each event after 0.5 s
//    while 2,000 short watched processes (each living 20 ms) run, 4 at a time; side by
//    side, a bare connector reader in this process that only reads each new process's
//    name. How many of the processes the bare reader could name the plugin reported, each
//    with one start and one stop.
//
// Usage: [WINDOW_MS=n] process_realtime_bench [storm-rate-per-second] [storm-seconds]
// [spawner-threads]
//        process_realtime_bench slow [processes] [agent-delay-ms] [spawner-threads]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent-sim/agentsim.h"
#include "events/process/proc_connector.h"
#include "events/process/realtime.h"
#include "proc_stats.h"

// Runs a real plugin process and judges it from outside, by what reaches a simulated agent and by
// what a bare connector socket sees. Both modes work in a fresh temporary folder, start the
// simulator before the plugin, and wait for a line in the plugin's log before spawning anything.
// The watched programs are copies of system tools under names made from this process's pid, and
// the pid of each spawned process joins the plugin's reports to the reference reader's. The
// simulator's callbacks fill maps under a mutex that the measuring code also takes. At the end the
// plugin is interrupted and reaped first, then its log is searched for the closing counts, and the
// simulator is stopped last.
extern char** environ;

namespace {

using namespace zendrels;
using bench::Pct;
using bench::ReadWhole;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// PLUGIN names another plugin program to measure (another build of it).
const std::string kPlugin = std::getenv("PLUGIN") != nullptr
                                ? std::string(std::getenv("PLUGIN"))
                                : std::string(ZR_BINARY_DIR) + "/src/host/zendrels-plugin";

// Starts the program with one argument and this process's environment. The pid returned belongs to
// the caller, who must wait for it, or it stays a zombie; -1 means nothing was started.
pid_t Spawn(const std::string& path, const char* arg) {
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Takes the number from the first line of the status file that starts with `key`, which must
// include the colon. For "VmRSS:" and a line "VmRSS:   5124 kB" the rest is "   5124 kB"; stol
// skips the blanks, stops at the unit and gives 5124. Without such a line the result is -1.
long StatusKb(pid_t pid, const char* key) {
  std::istringstream in(ReadWhole("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// The plugin with the connector on, watching `names`, against `sim`; -1 when it did not
// start listening.
pid_t StartPlugin(const std::string& dir, const std::vector<std::string>& names) {
  auto P = [&](const std::string& n) { return dir + "/" + n; };
  std::string list;
  // Builds the inside of a JSON array: the names a and b become "a", "b". Nothing is escaped, so a
  // name must not hold quotes or backslashes.
  for (const auto& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the plugin is spawned to read it.
  std::ofstream(P("cfg.json")) << R"({"pluginPath": {"shutdown": "/s", "reloadConfig": "/r"},
      "agentPath": {"data": "/zendrels/data"}, "logLevel": "INFO",
      "processEventsRealtime": true, "events": [{"name": "perfProcess", "type": "process",
      "api": {"alertServices": [)" + list +
                                      R"(], "pollingIntervalInSec": 10}}]})";
  // The socket names must be those the caller gave the simulator for the same folder: p2a.sock and
  // logger.sock.
  const std::string pluginArgs[] = {kPlugin,       P("cfg.json"), P("plugin.log"),
                                    P("a2p.sock"), P("p2a.sock"), P("logger.sock")};
  // These pointers lead into the strings of pluginArgs, which must stay alive and unchanged until
  // the spawn; the null pointer ends the list.
  std::vector<char*> pargv;
  for (const auto& a : pluginArgs) pargv.push_back(const_cast<char*>(a.c_str()));
  pargv.push_back(nullptr);
  pid_t plugin = -1;
  if (::posix_spawn(&plugin, pargv[0], nullptr, nullptr, pargv.data(), environ) != 0) return -1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The log line is the only sign that the plugin is ready. Processes spawned before it could be
  // missed, and if its wording changes in the plugin, this text must change too, or each start
  // ends at the deadline.
  while (ReadWhole(P("plugin.log")).find("listening to the process connector") ==
         std::string::npos) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no connector in the plugin:\n%s\n", ReadWhole(P("plugin.log")).c_str());
      ::kill(plugin, SIGKILL);
      ::waitpid(plugin, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return plugin;
}

// Counts the starts and stops the agent hears of for each pid, while a bare reader notes the pids
// it could name, and then compares the two. Returns 0 when the goals are met, 1 when the setup
// fails and 3 when a goal is missed.
int SlowAgent(int processes, int delayMs, int spawners) {
  char tmpl[] = "/tmp/zr-rtslow-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  auto P = [&](const std::string& n) { return dir + "/" + n; };
  // At most nine characters, well inside the 15 that Linux keeps of a process name, so the name is
  // not cut: pid 1234567 gives zrbw34567.
  const std::string name = "zrbw" + std::to_string(::getpid() % 100000);
  fs::copy_file("/bin/sleep", P(name));

  // pid -> starts and stops the agent was told of.
  std::mutex mu;
  std::map<int, std::pair<int, int>> told;
  std::size_t events = 0;
  agentsim::Options opts;
  opts.pluginToAgentPath = P("p2a.sock");
  opts.loggerPath = P("logger.sock");
  opts.keepEvents = false;
  opts.delay = std::chrono::milliseconds(delayMs);
  opts.onEvent = [&](const agentsim::ReceivedEvent& ev) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // array and is dropped by the next check.
    const auto body = nlohmann::json::parse(ev.taskBody, nullptr, false);
    if (!body.is_array()) return;
    std::lock_guard lk(mu);
    ++events;
    for (const auto& p : body) {
      // A pid seen for the first time begins at zero starts and zero stops. A record without a
      // processID goes under pid 0, which no spawner has, so it shows up later as not ours.
      auto& [starts, stops] = told[p.value("processID", 0)];
      (p.value("status", "") == "terminated" ? stops : starts) += 1;
    }
  };
  auto sim = agentsim::AgentSim::Start(opts);
  if (!sim.ok()) {
    std::fprintf(stderr, "agent simulator: %s\n", ErrorText(sim.err).c_str());
    return 1;
  }
  const pid_t plugin = StartPlugin(dir, {name});
  if (plugin < 0) return 1;

  // The peer: a bare reader that names every new process and does nothing else.
  std::set<int> named;
  // Like `named`, written by the reader thread without a lock; it may be read only after that
  // thread has been joined.
  std::size_t unnamed = 0;
  std::atomic<bool> bareStop{false};
  // Opened before the first spawn, so that the reader's socket is there for every exec of the run.
  auto conn = events::process::ProcConnector::Open();
  if (!conn.ok()) {
    std::fprintf(stderr, "bare connector: %s\n", ErrorText(conn.err).c_str());
    return 1;
  }
  std::jthread bare([&] {
    std::vector<events::process::ProcConnectorEvent> evs;
    std::string n;
    while (!bareStop) {
      evs.clear();
      conn.value->Read(evs, std::chrono::milliseconds(50), -1, 512);
      for (const auto& e : evs) {
        // After a fork the child still carries its parent's name; the new one is there only from
        // the exec on.
        if (e.kind != events::process::ProcConnectorEvent::Kind::kExec) continue;
        // The event brings only the pid, so the name is read from /proc and the process must still
        // exist. Execs of other programs on the machine pass here too and can add to the unnamed
        // count.
        if (!events::process::ReadProcessName("/proc", e.Pid, n)) {
          ++unnamed;
        } else if (n == name) {
          named.insert(e.Pid);
        }
      }
    }
  });

  std::mutex spawnedMu;
  std::set<int> spawned;
  const auto t0 = Clock::now();
  {
    // Hands out one ticket per process. With 2,000 processes and 4 spawners the last four draws
    // give 2000 to 2003 and end the threads. A failed spawn uses up its ticket, so fewer pids than
    // asked for may be recorded.
    std::atomic<int> next{0};
    // Leaving this block joins the threads, so the wall time below covers every process. At 20 ms
    // each, 2,000 processes on 4 spawners need at least 10 s.
    std::vector<std::jthread> ts;
    for (int s = 0; s < spawners; ++s) {
      ts.emplace_back([&] {
        while (next.fetch_add(1) < processes) {
          const pid_t pid = Spawn(P(name), "0.02");
          if (pid <= 0) continue;
          ::waitpid(pid, nullptr, 0);
          std::lock_guard lk(spawnedMu);
          spawned.insert(pid);
        }
      });
    }
  }
  const double runWall = std::chrono::duration<double>(Clock::now() - t0).count();
  // The bare reader has long seen every exec; the plugin's reports trickle out at the
  // agent's pace: wait until every start has its stop, or 60 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bareStop = true;
  // From here on the reader's set and count belong to this thread alone.
  bare.join();
  const auto settle = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool done = true;
    {
      std::lock_guard lk(mu);
      for (const auto& [pid, c] : told) done = done && c.first <= c.second;
      // An empty map would pass the loop above at once, so at least one report is required.
      done = done && !told.empty();
    }
    if (done || Clock::now() > settle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double drainWall = std::chrono::duration<double>(Clock::now() - t0).count();
  ::kill(plugin, SIGINT);
  int st = 0;
  ::waitpid(plugin, &st, 0);
  const std::string log = ReadWhole(P("plugin.log"));
  const auto at = log.rfind("Process connector closed:");
  // If the log ends without a line break, find gives npos and substr simply takes the rest of the
  // text.
  const std::string counts = at == std::string::npos ? std::string("(no closing line)")
                                                     : log.substr(at, log.find('\n', at) - at);

  // Only pids the bare reader named are sorted here. One start and one stop count as once, {2,1}
  // as twice and {1,0} as startOnly; a pid never reported, or with a stop alone, only lowers the
  // percentage.
  std::size_t once = 0, twice = 0, stray = 0, startOnly = 0;
  {
    std::lock_guard lk(mu);
    for (int pid : named) {
      const auto it = told.find(pid);
      if (it == told.end()) continue;
      if (it->second == std::make_pair(1, 1)) {
        ++once;
      } else if (it->second.first > 1 || it->second.second > 1) {
        ++twice;
      } else if (it->second.second == 0) {
        ++startOnly;
      }
    }
    for (const auto& [pid, c] : told) {
      if (!spawned.contains(pid)) ++stray;
    }
  }
  // With no named process the result is 0, so an empty run misses the goal. 1,940 good ones of
  // 2,000 give exactly 97.0, which passes.
  const double pct = named.empty() ? 0 : 100.0 * static_cast<double>(once) / named.size();
  std::printf("slow agent: %d ms per event, %zu processes of 20 ms in %.1f s with %d spawners\n",
              delayMs, spawned.size(), runWall, spawners);
  std::printf("  bare reader named %zu of them (%zu execs machine-wide unnamed)\n", named.size(),
              unnamed);
  std::printf(
      "  plugin: %zu of those reported with one start and one stop (%.1f %%, goal >= 97 %%)\n",
      once, pct);
  std::printf("  reported more than once: %zu; started but never stopped: %zu; not ours: %zu\n",
              twice, startOnly, stray);
  {
    std::lock_guard lk(mu);
    std::printf("  %zu events at the agent; all out %.1f s after the first spawn\n", events,
                drainWall);
  }
  std::printf("  plugin exit status %d; %s\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
              counts.c_str());
  sim.value->Stop();
  fs::remove_all(dir);
  return pct >= 97.0 && twice == 0 && startOnly == 0 && stray == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc > 1 && std::string(argv[1]) == "slow") {
    return SlowAgent(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::atoi(argv[3]) : 500,
                     argc > 4 ? std::atoi(argv[4]) : 4);
  }
  const int stormRate = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int stormSec = argc > 2 ? std::atoi(argv[2]) : 10;
  const int spawners = argc > 3 ? std::atoi(argv[3]) : 4;
  // The plugin's gathering window; WINDOW_MS overrides its default.
  const int windowMs = std::getenv("WINDOW_MS") ? std::atoi(std::getenv("WINDOW_MS")) : 50;

  char tmpl[] = "/tmp/zr-rtbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  auto P = [&](const std::string& n) { return dir + "/" + n; };
  const std::string lat = "zrbl" + std::to_string(::getpid() % 100000);
  const std::string storm = "zrbs" + std::to_string(::getpid() % 100000);
  fs::copy_file("/bin/sleep", P(lat));
  fs::copy_file("/bin/true", P(storm));

  // Agent side: when each start or stop record arrived.
  std::mutex mu;
  std::map<int, Clock::time_point> startSeen;
  std::size_t records = 0, stops = 0;
  agentsim::Options opts;
  opts.pluginToAgentPath = P("p2a.sock");
  opts.loggerPath = P("logger.sock");
  opts.keepEvents = false;
  opts.onEvent = [&](const agentsim::ReceivedEvent& ev) {
    const auto now = Clock::now();
    const auto body = nlohmann::json::parse(ev.taskBody, nullptr, false);
    if (!body.is_array()) return;
    std::lock_guard lk(mu);
    for (const auto& p : body) {
      ++records;
      if (p.value("status", "") == "terminated") {
        ++stops;
      } else {
        startSeen.emplace(p.value("processID", 0), now);
      }
    }
  };
  auto sim = agentsim::AgentSim::Start(opts);
  if (!sim.ok()) {
    std::fprintf(stderr, "agent simulator: %s\n", ErrorText(sim.err).c_str());
    return 1;
  }

  std::ofstream(P("cfg.json")) << R"({"pluginPath": {"shutdown": "/s", "reloadConfig": "/r"},
      "agentPath": {"data": "/zendrels/data"}, "logLevel": "INFO",
      "processEventsRealtime": true, "processEventsWindowMilSec": )" +
                                      std::to_string(windowMs) +
                                      R"(, "events": [{"name": "perfProcess", "type": "process",
      "api": {"alertServices": [")" + lat +
                                      R"(", ")" + storm + R"("],
      "pollingIntervalInSec": 10}}]})";
  const std::string pluginArgs[] = {kPlugin,       P("cfg.json"), P("plugin.log"),
                                    P("a2p.sock"), P("p2a.sock"), P("logger.sock")};
  std::vector<char*> pargv;
  for (const auto& a : pluginArgs) pargv.push_back(const_cast<char*>(a.c_str()));
  pargv.push_back(nullptr);
  pid_t plugin = -1;
  if (::posix_spawn(&plugin, pargv[0], nullptr, nullptr, pargv.data(), environ) != 0) return 1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (ReadWhole(P("plugin.log")).find("listening to the process connector") ==
         std::string::npos) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no connector in the plugin:\n%s\n", ReadWhole(P("plugin.log")).c_str());
      ::kill(plugin, SIGKILL);
      ::waitpid(plugin, nullptr, 0);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The floor: this process's own connector, read by a thread that notes each exec.
  std::map<int, Clock::time_point> floorSeen;
  std::atomic<bool> floorStop{false};
  auto conn = events::process::ProcConnector::Open();
  std::jthread floor([&] {
    if (!conn.ok()) return;
    std::vector<events::process::ProcConnectorEvent> evs;
    while (!floorStop) {
      evs.clear();
      conn.value->Read(evs, std::chrono::milliseconds(50), -1, 256);
      const auto now = Clock::now();
      std::lock_guard lk(mu);
      for (const auto& e : evs) {
        if (e.kind == events::process::ProcConnectorEvent::Kind::kExec)
          floorSeen.emplace(e.Pid, now);
      }
    }
  });

  // 1. Latency.
  std::vector<double> plug, bare;
  for (int i = 0; i < 300; ++i) {
    const auto t0 = Clock::now();
    const pid_t pid = Spawn(P(lat), "0.03");
    const auto waitUntil = Clock::now() + std::chrono::seconds(2);
    bool seen = false;
    while (!seen && Clock::now() < waitUntil) {
      {
        std::lock_guard lk(mu);
        auto a = startSeen.find(pid), b = floorSeen.find(pid);
        if (a != startSeen.end() && b != floorSeen.end()) {
          plug.push_back(std::chrono::duration<double, std::milli>(a->second - t0).count());
          bare.push_back(std::chrono::duration<double, std::milli>(b->second - t0).count());
          seen = true;
        }
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!seen) {
      std::lock_guard lk(mu);
      std::printf("sample %d (pid %d) not seen: agent %d, floor %d\n", i, pid,
                  int(startSeen.count(pid)), int(floorSeen.count(pid)));
      if (i > 3 && plug.empty()) break;
    }
    ::waitpid(pid, nullptr, 0);
  }
  floorStop = true;
  floor.join();
  std::printf("latency: exec -> request at the agent, %zu of 300 samples\n", plug.size());
  std::printf(
      "  plugin:         p50 %.2f ms  p99 %.2f ms  max %.2f ms (window %d ms, goal p99 <= %d "
      "ms)\n",
      Pct(plug, 50), Pct(plug, 99), Pct(plug, 100), windowMs, windowMs + 10);
  std::printf("  bare connector: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", Pct(bare, 50),
              Pct(bare, 99), Pct(bare, 100));

  // 2. Storm.
  std::size_t recordsBefore;
  {
    std::lock_guard lk(mu);
    recordsBefore = records;
  }
  // The floor during the storm: a bare connector reader in this process that names every
  // new process, as the plugin must, and does nothing else; its own thread's CPU time.
  std::atomic<bool> bareStop{false};
  std::atomic<long> bareExecs{0};
  double bareCpuMs = 0;
  auto bareConn = events::process::ProcConnector::Open();
  std::jthread bareReader([&] {
    if (!bareConn.ok()) return;
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    std::vector<events::process::ProcConnectorEvent> evs;
    std::string n;
    while (!bareStop) {
      evs.clear();
      bareConn.value->Read(evs, std::chrono::milliseconds(50), -1, 512);
      for (const auto& e : evs) {
        if (e.kind != events::process::ProcConnectorEvent::Kind::kExec) continue;
        ++bareExecs;
        events::process::ReadProcessName("/proc", e.Pid, n);
      }
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    bareCpuMs = static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
                static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
  });
  const double cpu0 = bench::TasksCpuNs(plugin) / 1e6;
  const long rss0 = StatusKb(plugin, "VmRSS:");
  std::atomic<long> spawned{0};
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(stormSec);
  {
    std::vector<std::jthread> ts;
    for (int s = 0; s < spawners; ++s) {
      ts.emplace_back([&, s] {
        const double per = static_cast<double>(stormRate) / spawners;
        long n = 0;
        for (;;) {
          const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(n) / per));
          // Behind schedule the spawners run flat out, but never past the end.
          if (due >= end || Clock::now() >= end) break;
          std::this_thread::sleep_until(due);
          const pid_t pid = Spawn(P(storm), "x");
          if (pid > 0) ::waitpid(pid, nullptr, 0);
          ++n;
          spawned.fetch_add(1);
          (void)s;
        }
      });
    }
  }
  const double stormWall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the plugin drain, then read its cost.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu1 = bench::TasksCpuNs(plugin) / 1e6;
  bareStop = true;
  bareReader.join();
  const long rss1 = StatusKb(plugin, "VmRSS:");
  const long hwm = StatusKb(plugin, "VmHWM:");
  std::size_t stormRecords;
  {
    std::lock_guard lk(mu);
    stormRecords = records - recordsBefore;
  }
  ::kill(plugin, SIGINT);
  int st = 0;
  ::waitpid(plugin, &st, 0);
  const std::string log = ReadWhole(P("plugin.log"));
  const auto at = log.rfind("Process connector closed:");
  const std::string counts = at == std::string::npos ? std::string("(no closing line)")
                                                     : log.substr(at, log.find('\n', at) - at);

  const double pairs = static_cast<double>(spawned.load());
  std::printf("storm: %ld processes in %.1f s (%.0f/s asked, %.0f/s reached) with %d spawners\n",
              spawned.load(), stormWall, static_cast<double>(stormRate), pairs / stormWall,
              spawners);
  std::printf("  plugin CPU: %.0f ms in all, %.1f ms per 1,000 exec/exit pairs\n", cpu1 - cpu0,
              (cpu1 - cpu0) / pairs * 1000.0);
  if (bareExecs > 0) {
    // Both over the execs the bare reader saw in the same interval: the plugin, too, reads
    // the name of every exec on the machine, watched or not.
    const double execs = static_cast<double>(bareExecs.load());
    const double plugUs = (cpu1 - cpu0) * 1000.0 / execs;
    const double bareUs = bareCpuMs * 1000.0 / execs;
    std::printf(
        "  CPU per exec (%ld execs on the machine, %ld of them watched): plugin %.1f us, bare "
        "connector reader %.1f us, ratio %.2f (goal <= 1.5)\n",
        bareExecs.load(), spawned.load(), plugUs, bareUs, bareUs > 0 ? plugUs / bareUs : 0.0);
  }
  std::printf("  plugin memory: RSS %ld kB before, %ld kB after, peak %ld kB\n", rss0, rss1, hwm);
  std::printf("  records at the agent during the storm: %zu (stops so far %zu)\n", stormRecords,
              stops);
  std::printf("  plugin exit status %d; %s\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
              counts.c_str());
  sim.value->Stop();
  fs::remove_all(dir);
  return 0;
}
