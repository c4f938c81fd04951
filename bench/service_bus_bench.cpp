// Service changes from systemd's bus against polling, side by side in one run: two plugins
// (one with "serviceEventsRealtime", one without; both P = 10 s, T = 1 s) watch the same
// stand-in manager on a private bus with 500 units, whose unit files and systemctl listing
// the polling plugin reads.
//
// 1. Latency: a unit's state is changed every 1.5 s; for each change, the time from the
//    change to the agent holding the record, less T (the settling both must wait).
// 2. Idle: no change for a while; each plugin's CPU (its own, and its children's: the
//    polling one runs systemctl every cycle), scaled to an hour, beside a third plugin
//    without a service event, whose CPU is what the rest of the plugin costs.
//
// The stand-in systemctl is a shell script printing a file; a real systemctl costs about
// 25 ms of CPU a run, so the polling figures here are a floor.
//
// Usage: service_bus_bench [changes] [idle-seconds]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent-sim/agentsim.h"
#include "proc_stats.h"

extern char** environ;

namespace {

using namespace zendrels;
using bench::CpuMs;
using bench::Pct;
using bench::ReadWhole;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kPlugin = std::string(ZR_BINARY_DIR) + "/src/host/zendrels-plugin";
const std::string kBusData = std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bus";

// The on-CPU time of all of a process's threads in milliseconds, to the nanosecond.
double ThreadsCpuMs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadWhole(t.path().string() + "/schedstat"));
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) {
      return var.substr(0, var.find('=') + 1) == x.substr(0, x.find('=') + 1);
    });
    if (!replaced) envs.emplace_back(*e);
  }
  envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Watcher {
  std::string dir;
  std::unique_ptr<agentsim::AgentSim> sim;
  pid_t pid = -1;
  std::mutex mu;
  std::map<std::string, Clock::time_point> seen;  // "name status" -> first arrival
};

// mode: "bus", "poll", or "floor" (the same plugin without a service event).
bool Start(Watcher& w, const std::string& top, const std::string& mode, const std::string& root,
           const std::string& address) {
  const bool realtime = mode == "bus";
  w.dir = top + "/" + mode;
  fs::create_directories(w.dir);
  auto P = [&](const std::string& n) { return w.dir + "/" + n; };
  agentsim::Options opts;
  opts.pluginToAgentPath = P("p2a.sock");
  opts.loggerPath = P("logger.sock");
  opts.keepEvents = false;
  opts.onEvent = [&w](const agentsim::ReceivedEvent& ev) {
    const auto now = Clock::now();
    const auto body = nlohmann::json::parse(ev.taskBody, nullptr, false);
    if (!body.is_object() || !body["services"].is_array()) return;
    std::lock_guard lk(w.mu);
    for (const auto& s : body["services"]) {
      w.seen.emplace(s.value("serviceName", "") + " " + s.value("serviceStatus", ""), now);
    }
  };
  auto sim = agentsim::AgentSim::Start(opts);
  if (!sim.ok()) return false;
  w.sim = std::move(sim.value);
  std::ofstream(P("cfg.json")) << R"({"pluginPath": {"shutdown": "/s", "reloadConfig": "/r"},
      "agentPath": {"data": "/zendrels/data"}, "logLevel": "INFO", "hostRoot": ")"
                               << root << R"(", "serviceEventsRealtime": )"
                               << (realtime ? "true" : "false") << R"(,
      "events": [)" << (mode == "floor" ? "" : R"({"name": "services", "type": "service",
      "pluginPaths": ["/zendrels/service"],
      "api": {"pollingIntervalInSec": 10, "thresholdServiceInSec": 1}})")
                               << "]}";
  w.pid = Spawn(
      {kPlugin, P("cfg.json"), P("plugin.log"), P("a2p.sock"), P("p2a.sock"), P("logger.sock")},
      {"PATH=" + top + "/bin:/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + address});
  return w.pid > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int idleSec = argc > 2 ? std::atoi(argv[2]) : 60;
  char tmpl[] = "/tmp/zr-svcbus-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string top = tmpl;
  auto P = [&](const std::string& n) { return top + "/" + n; };
  const std::string root = P("machine");
  fs::create_directories(root + "/run/systemd/system");
  fs::create_directories(P("bin"));
  fs::create_directories(P("ctl"));
  fs::copy_file(std::string(ZR_SOURCE_DIR) + "/tests/events/service/testdata/bin/systemctl",
                P("bin/systemctl"));
  std::ofstream(P("state.json")) << "{}";
  const std::string address = "unix:path=" + P("bus.sock");

  const pid_t bus = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + kBusData + "/bus.conf",
                           "--address=" + address, "--nofork", "--nopidfile"});
  WaitFor([&] { return fs::exists(P("bus.sock")); }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t fake =
      Spawn({"/usr/bin/python3", kBusData + "/fake_systemd.py", address, P("state.json"), root,
             P("bin/systemctl.out"), P("ctl"), P("fake.log")});
  int seq = 0;
  auto command = [&](const nlohmann::json& cmd) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d", ++seq);
    std::ofstream(P("ctl/tmp")) << cmd.dump();
    fs::rename(P("ctl/tmp"), P(std::string("ctl/cmd-") + name + ".json"));
    ::kill(fake, SIGUSR1);
    const std::string done = std::string("done ") + name;
    WaitFor([&] { return ReadWhole(P("fake.log")).find(done) != std::string::npos; },
            std::chrono::seconds(30));
    // When the stand-in made the change visible (files and signals), on the steady clock.
    const std::string log = ReadWhole(P("fake.log"));
    const std::size_t at = log.find(done);
    const double when = at == std::string::npos ? 0 : std::atof(log.c_str() + at + done.size());
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(when)));
  };
  if (!WaitFor([&] { return ReadWhole(P("fake.log")).find("ready") != std::string::npos; },
               std::chrono::seconds(10))) {
    std::fprintf(stderr, "stand-in manager did not start\n");
    return 1;
  }
  command({{"op", "bulk"}, {"count", 500}});

  Watcher rt, poll, floor;
  if (!Start(rt, top, "bus", root, address) || !Start(poll, top, "poll", root, address) ||
      !Start(floor, top, "floor", root, address)) {
    return 1;
  }
  if (!WaitFor(
          [&] {
            return ReadWhole(rt.dir + "/plugin.log").find("systemd's bus as they happen") !=
                   std::string::npos;
          },
          std::chrono::seconds(30))) {
    std::fprintf(stderr, "realtime plugin never took the bus:\n%s\n",
                 ReadWhole(rt.dir + "/plugin.log").c_str());
    return 1;
  }
  // Both baselines taken (the first cycles ran).
  std::this_thread::sleep_for(std::chrono::seconds(12));

  std::vector<std::pair<std::string, Clock::time_point>> made;
  for (int i = 0; i < changes; ++i) {
    char unit[64];
    std::snprintf(unit, sizeof unit, "bulk-%04d.service", i);
    made.emplace_back(std::string(unit) + " stopped",
                      command({{"op", "set"}, {"name", unit}, {"active", "inactive"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  auto all = [&](Watcher& w) {
    std::lock_guard lk(w.mu);
    for (const auto& [key, t] : made) {
      if (!w.seen.contains(key)) return false;
    }
    return true;
  };
  WaitFor([&] { return all(rt) && all(poll); }, std::chrono::seconds(30));
  auto report = [&](const char* label, Watcher& w) {
    std::vector<double> past;
    std::lock_guard lk(w.mu);
    for (const auto& [key, t] : made) {
      auto it = w.seen.find(key);
      if (it == w.seen.end()) continue;
      past.push_back(std::chrono::duration<double, std::milli>(it->second - t).count() - 1000.0);
    }
    std::printf("%-8s latency past T over %zu/%d changes: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                label, past.size(), changes, Pct(past, 50), Pct(past, 99), Pct(past, 100));
  };
  report("bus", rt);
  report("polling", poll);
  if (!all(poll) || !all(rt)) {
    std::fprintf(stderr, "not all changes arrived; the run is kept in %s\n", top.c_str());
  }

  // Own CPU from the scheduler's nanosecond counts; children's from the clock ticks of the
  // reaped children (the bus plugin runs none while the bus answers).
  auto children = [](pid_t pid) { return CpuMs(pid, true) - CpuMs(pid, false); };
  const double rt0 = ThreadsCpuMs(rt.pid), rtKids0 = children(rt.pid);
  const double poll0 = ThreadsCpuMs(poll.pid), pollKids0 = children(poll.pid);
  const double floor0 = ThreadsCpuMs(floor.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSec));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double perHour = 3600.0 / secs;
  const double rtCpu = (ThreadsCpuMs(rt.pid) - rt0 + children(rt.pid) - rtKids0) * perHour;
  const double pollOwn = (ThreadsCpuMs(poll.pid) - poll0) * perHour;
  const double pollCpu = pollOwn + (children(poll.pid) - pollKids0) * perHour;
  const double floorCpu = (ThreadsCpuMs(floor.pid) - floor0) * perHour;
  std::printf(
      "idle CPU per hour over %.0f s, whole plugins: bus %.0f ms; polling %.0f ms (own "
      "%.0f ms, children %.0f ms); no service watcher %.0f ms\n",
      secs, rtCpu, pollCpu, pollOwn, pollCpu - pollOwn, floorCpu);
  const double rtW = rtCpu - floorCpu, pollW = pollCpu - floorCpu;
  std::printf(
      "the service watchers alone (less the plugin without one): bus %.0f ms, polling "
      "%.0f ms; bus/polling %.3f\n",
      rtW, pollW, pollW > 0 ? rtW / pollW : 0.0);

  for (pid_t p : {rt.pid, poll.pid, floor.pid, fake, bus}) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  if (all(poll) && all(rt)) fs::remove_all(top);
  return 0;
}
