// The live file-system watcher next to `inotifywait -m -r` (inotify-tools) on the same tree,
// in one run:
//   set-up   time and memory to watch a tree of 100,000 files in 10,000 directories;
//   cpu      CPU time per 10,000 changes: the whole plugin (watcher, gathering, delivery
//            to the agent simulator) against inotifywait printing every change;
//   latency  change -> event at the agent, p50/p99, against change -> inotifywait's line.
// Run by bench/fso_watch_bench.sh, which provides inotifywait. With "probe DIR" the
// binary is the set-up subject itself: it watches DIR, prints "ready", waits for stdin EOF.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent-sim/agentsim.h"
#include "events/fso/watcher/watcher.h"

// Builds a tree under /tmp, then compares the project's watcher with inotifywait in three stages
// that share it. Set-up starts this binary again in probe mode, and inotifywait, as children,
// times each until its ready text and reads its peak memory from /proc. For latency and CPU, the
// plugin and inotifywait both watch the tree at once: the simulator's callback stamps each plugin
// event into a vector under a mutex, while a thread counts inotifywait's lines. The main thread
// makes the changes and compares both records with values taken just before. The simulator must
// run before the plugin starts, and both watchers must have reported a change before measuring.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace w = zendrels::events::fso::watcher;

// Returns the number after "key:" in the process's status file, so "VmHWM:    5120 kB" gives 5120.
// It is -1 when the file or the key is absent, for instance once the process has been reaped.
long StatusKib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

double CpuSec(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name sits in parentheses and may itself hold spaces or ')', so counting fields
  // starts after the last ')'. Skipping ") " makes the next word field 3, which is why the loop
  // begins at 3 to find utime at 14 and stime at 15.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A child with its stdout (and stderr, when asked) on a pipe, stdin on another.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int in = -1;
  std::string buf;

  static Child Spawn(const std::vector<std::string>& argv, bool mergeStderr) {
    int o[2], i[2];
    // Close-on-exec keeps the pipe ends out of the child, except the copies that dup2 makes on 0,
    // 1 and 2. Otherwise a child could hold its own stdin's write end and would not see EOF.
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(i, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&fa, o[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    // The call reports failure by its return value and may leave the pid undefined; -1 makes End
    // skip the kill and the wait.
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(i[0]);
    c.out = o[0];
    c.in = i[1];
    return c;
  }
  // Reads until a line containing `what` has come (true) or the deadline passes.
  bool WaitFor(const std::string& what, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    // Output is kept in buf across reads, so text split between two reads is still found and a
    // failed wait can print what the child did say.
    while (buf.find(what) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd p{out, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the deadline check decides.
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char b[65536];
      const ssize_t n = ::read(out, b, sizeof b);
      if (n <= 0) return false;
      buf.append(b, std::size_t(n));
    }
    return true;
  }
  // Closes stdin first, which ends a probe's read loop, then sends SIGTERM and reaps the child.
  // Read anything wanted from /proc before this call. The fields are reset, so a second call does
  // nothing.
  void End() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    if (out >= 0) ::close(out);
    pid = -1;
    in = out = -1;
  }
};

// Counts the lines a child prints, on a thread of its own.
class LineCounter {
 public:
  explicit LineCounter(int fd) : fd_(fd), t_([this](std::stop_token st) { Run(st); }) {}
  std::size_t Lines() const { return lines_; }
  // The moment the line count last grew.
  Clock::time_point Last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void Run(std::stop_token st) {
    char b[65536];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the thread notice a stop request while the child is silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return;
      const auto now = Clock::now();
      std::size_t add = std::count(b, b + n, '\n');
      // The time is stored before the count grows, so whoever sees the higher count gets a time at
      // least that recent from Last(). Lines that arrive in one read share one time.
      if (add > 0) {
        std::lock_guard l(mu_);
        last_ = now;
      }
      lines_ += add;
    }
  }
  int fd_;
  std::atomic<std::size_t> lines_{0};
  std::mutex mu_;
  Clock::time_point last_{};
  // Declared last so that the thread starts when the other members exist, and is stopped and
  // joined before they are destroyed.
  std::jthread t_;
};

int Probe(const std::string& dir) {
  const long before = StatusKib(::getpid(), "VmRSS");
  const auto start = Clock::now();
  auto watcher = w::New(true);
  if (watcher->Init() || watcher->AddRecursive(dir)) return 1;
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("ready %.1f ms, %zu watches, rss before %ld KiB\n", ms, watcher->Watches(), before);
  // On a pipe stdout is block-buffered; without the flush the parent would not see "ready" while
  // this process waits on stdin.
  std::fflush(stdout);
  char c;
  // Staying alive until EOF lets the parent read this process's peak memory.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// 100 top directories t0..t99 holding d0..d9999 between them.
std::string DirIn(const std::string& root, int d) {
  // Directory 1234 is t34/d1234, so 10,000 directories fall 100 to each top one.
  return root + "/t" + std::to_string(d % 100) + "/d" + std::to_string(d);
}
std::string FileIn(const std::string& root, int d, int f) {
  return DirIn(root, d) + "/f" + std::to_string(f);
}

void MakeTree(const std::string& root, int dirs, int filesPerDir) {
  fs::create_directories(root);
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = DirIn(root, d);
    fs::create_directories(dir);
    for (int f = 0; f < filesPerDir; ++f) std::ofstream(dir + "/f" + std::to_string(f));
  }
}

struct SetupFigure {
  double ms = 0;
  long hwmKib = 0;
};

// The time runs from before the spawn, so process start counts for both programs alike. Stderr is
// merged because inotifywait announces its watches there. Peak memory is read before End, as the
// /proc entry goes with the child.
SetupFigure SetupOnce(const std::vector<std::string>& argv, const std::string& ready) {
  const auto start = Clock::now();
  Child c = Child::Spawn(argv, true);
  SetupFigure f;
  if (!c.WaitFor(ready, 300s)) {
    std::cerr << "no '" << ready << "' from " << argv[0] << ": " << c.buf << "\n";
  }
  f.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  f.hwmKib = StatusKib(c.pid, "VmHWM");
  c.End();
  return f;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 200 samples, p = 0.5 takes index 100 and p = 0.99 index 198; the min keeps p = 1 inside
  // the vector.
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "probe") return Probe(argv[2]);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;
  const std::string self = fs::canonical("/proc/self/exe");
  const std::string plugin =
      argc > 1 ? argv[1] : std::string(ZR_BINARY_DIR) + "/src/host/zendrels-plugin";
  const std::string work = "/tmp/zr-fso-bench";
  fs::remove_all(work);
  const std::string tree = work + "/tree", empty = work + "/empty";
  fs::create_directories(empty);
  std::cout << "making 10,000 directories with 100,000 files...\n";
  MakeTree(tree, 10'000, 10);
  // Opens and closes are not in the list, so appending one byte to a file gives inotifywait a
  // single modify line.
  const std::string events = "modify,attrib,create,delete,move";

  // --- set-up: three rounds each, alternating, median taken.
  std::vector<SetupFigure> ours, theirs, oursEmpty, theirsEmpty;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(SetupOnce({self, "probe", tree}, "ready"));
    theirs.push_back(
        SetupOnce({"inotifywait", "-m", "-r", "-e", events, tree}, "Watches established"));
  }
  // An empty directory shows what each program needs by itself; subtracting it leaves the memory
  // for the tree.
  oursEmpty.push_back(SetupOnce({self, "probe", empty}, "ready"));
  theirsEmpty.push_back(
      SetupOnce({"inotifywait", "-m", "-r", "-e", events, empty}, "Watches established"));
  auto med = [](std::vector<SetupFigure> v, auto field) {
    std::vector<double> x;
    for (auto& f : v) x.push_back(double(f.*field));
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  const double oMs = med(ours, &SetupFigure::ms), tMs = med(theirs, &SetupFigure::ms);
  const double oKib = med(ours, &SetupFigure::hwmKib), tKib = med(theirs, &SetupFigure::hwmKib);
  const double oBase = oursEmpty[0].hwmKib, tBase = theirsEmpty[0].hwmKib;
  std::printf("\nset-up of 10,000 dirs / 100,000 files (median of 3)\n");
  std::printf("  %-12s %10s %12s %14s %16s\n", "", "time ms", "peak RSS KiB", "empty dir KiB",
              "for the tree KiB");
  std::printf("  %-12s %10.0f %12.0f %14.0f %16.0f\n", "plugin", oMs, oKib, oBase, oKib - oBase);
  std::printf("  %-12s %10.0f %12.0f %14.0f %16.0f\n", "inotifywait", tMs, tKib, tBase,
              tKib - tBase);
  // The floor of 1 KiB keeps the division valid when inotifywait's two figures are equal or
  // reversed.
  std::printf("  ratio        time %.2f, tree memory %.2f, peak RSS %.2f\n", oMs / tMs,
              (oKib - oBase) / std::max(1.0, tKib - tBase), oKib / tKib);

  // --- the plugin and inotifywait watching the same tree.
  const int windowMs = 100;
  std::mutex mu;
  std::vector<Clock::time_point> received;
  zendrels::agentsim::Options opts;
  opts.pluginToAgentPath = work + "/p2a.sock";
  opts.loggerPath = work + "/logger.sock";
  opts.keepEvents = false;
  // The callback holds references to mu and received, so both are declared before the simulator
  // and outlive it.
  opts.onEvent = [&](const zendrels::agentsim::ReceivedEvent&) {
    std::lock_guard l(mu);
    received.push_back(Clock::now());
  };
  auto sim = zendrels::agentsim::AgentSim::Start(opts);
  if (!sim.ok()) return 1;
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before the plugin starts.
  std::ofstream(work + "/cfg.json") << R"({"pluginPath": {"shutdown": "/s"},
    "agentPath": {"data": "/zendrels/data"}, "logLevel": "INFO", "filesystemWatchEnabled": true,
    "filesystemPollingIntervalMilSec": )"
                                    << windowMs << R"(,
    "events": [{"name": "tree", "type": "filesystem", "pluginPaths": ["/p"], "api": {"path": ")"
                                    << tree << R"("}}]})";
  Child p = Child::Spawn({plugin, work + "/cfg.json", work + "/plugin.log", work + "/a2p.sock",
                          opts.pluginToAgentPath, work + "/logger.sock"},
                         true);
  // Stderr stays off the pipe, so messages there are not counted as changes.
  Child iw = Child::Spawn({"inotifywait", "-m", "-r", "-q", "-e", events, tree}, false);
  LineCounter lines(iw.out);
  // Ready when a change reaches both.
  const std::string probeFile = tree + "/t0/d0/f0";
  // A change made before the watches exist is lost, so the write is repeated until both sides have
  // reported one.
  for (auto deadline = Clock::now() + 120s;;) {
    std::ofstream(probeFile, std::ios::app) << "x";
    std::this_thread::sleep_for(200ms);
    std::lock_guard l(mu);
    if (!received.empty() && lines.Lines() > 0) break;
    if (Clock::now() > deadline) {
      std::cerr << "watchers not ready\n";
      return 1;
    }
  }
  // Lets late reports of the probe writes arrive before the first sample.
  std::this_thread::sleep_for(500ms);
  std::printf("\nboth watchers ready\n");

  // --- latency: one change at a time, each after the previous window closed.
  std::vector<double> oursLat, theirsLat;
  for (int i = 0; i < 200; ++i) {
    std::size_t before;
    {
      std::lock_guard l(mu);
      // The index that the first event after this change will get.
      before = received.size();
    }
    const std::size_t linesBefore = lines.Lines();
    const std::string f = FileIn(tree, i * 37 % 10'000, 1);
    const auto t0 = Clock::now();
    {
      std::ofstream out(f, std::ios::app);
      if (!out) std::abort();
      out << "x";
    }
    const auto deadline = t0 + 5s;
    for (;;) {
      // This step adds nothing to the results: the times are taken where the event and the line
      // arrive.
      std::this_thread::sleep_for(1ms);
      std::lock_guard l(mu);
      if ((received.size() > before && lines.Lines() > linesBefore) || Clock::now() > deadline)
        break;
    }
    {
      std::lock_guard l(mu);
      if (received.size() > before)
        oursLat.push_back(std::chrono::duration<double, std::milli>(received[before] - t0).count());
    }
    if (lines.Lines() > linesBefore)
      theirsLat.push_back(std::chrono::duration<double, std::milli>(lines.Last() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs + 20));
  }
  std::printf("\nchange -> report latency, %zu / %zu changes, window %d ms, delay 0\n",
              oursLat.size(), theirsLat.size(), windowMs);
  std::printf("  plugin (event at the agent)  p50 %.1f ms  p99 %.1f ms  p99 - window %.1f ms\n",
              Pct(oursLat, 0.5), Pct(oursLat, 0.99), Pct(oursLat, 0.99) - windowMs);
  std::printf("  inotifywait (line printed)   p50 %.1f ms  p99 %.1f ms\n", Pct(theirsLat, 0.5),
              Pct(theirsLat, 0.99));

  // --- CPU for a stream of changes: writes round-robin over 500 open files, paced.
  const int changes = 100'000;
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    const int fd =
        ::open(FileIn(tree, i * 19 % 10'000, 2).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) std::abort();
    fds.push_back(fd);
  }
  const std::size_t linesBefore = lines.Lines();
  const double ourCpu0 = CpuSec(p.pid), theirCpu0 = CpuSec(iw.pid);
  for (int i = 0; i < changes; ++i) {
    // Neighbouring writes go to different files, because inotify merges an event with an identical
    // unread one just before it. Each of the 500 files gets 200 writes.
    [[maybe_unused]] auto r = ::write(fds[std::size_t(i) % fds.size()], "x", 1);
    // Pauses give both readers time to empty their kernel queues.
    if (i % 1000 == 999) std::this_thread::sleep_for(5ms);
  }
  const auto lastWrite = Clock::now();
  // Waits until inotifywait has printed every change and the agent has an event later than the
  // last write, so the CPU spent on the backlog is counted; 30 s at most.
  for (auto deadline = lastWrite + 30s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard l(mu);
    if (lines.Lines() - linesBefore >= std::size_t(changes) && !received.empty() &&
        received.back() > lastWrite)
      break;
  }
  std::this_thread::sleep_for(200ms);
  const double ourCpu = CpuSec(p.pid) - ourCpu0, theirCpu = CpuSec(iw.pid) - theirCpu0;
  for (int fd : fds) ::close(fd);
  std::printf("\nCPU for %d changes (inotifywait printed %zu lines)\n", changes,
              lines.Lines() - linesBefore);
  // 0.5 s for 100,000 changes prints as 50.0 ms per 10,000.
  std::printf("  plugin       %.3f s  = %.1f ms per 10,000\n", ourCpu,
              ourCpu * 1e4 / changes * 1e3);
  std::printf("  inotifywait  %.3f s  = %.1f ms per 10,000\n", theirCpu,
              theirCpu * 1e4 / changes * 1e3);
  std::printf("  ratio        %.2f\n", ourCpu / std::max(1e-9, theirCpu));

  iw.End();
  p.End();
  // Stopped after the plugin, which thus has an agent to deliver to until it exits.
  sim.value.reset();
  fs::remove_all(work);
  return 0;
}
