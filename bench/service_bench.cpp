// One poll of the service watcher on a synthetic machine: 2,000 unit files in the folders of
// systemd's unit search path (and package-helper marker files beside them, which are not
// searched) and a listing of 500 units printed by a fake systemctl. The full cycle (the
// inventory, the snapshot file, the comparison and the settling) is measured as the watcher runs
// it, remembering unit files and the snapshot file from cycle to cycle, and side by side reading
// and writing everything in every cycle; then its parts apart. Counters: child_cpu_ms is the CPU
// time of the child processes per poll, taken from the kernel's accounting of reaped children;
// self_cpu_ms that of this process; own_vs_child the one over the other.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/base/io.h"
#include "common/logger/logger.h"
#include "events/service/inventory.h"
#include "events/service/service_watcher.h"
#include "events/service/snapshot_files.h"

namespace {

namespace fs = std::filesystem;
using namespace zendrels;
using namespace zendrels::events::service;

constexpr int kUnitFiles = 2000;
constexpr int kListedUnits = 500;

// Prints a fixed listing, as if a program had.
class ListingEnv final : public Env {
 public:
  explicit ListingEnv(std::string listing) : listing_(std::move(listing)) {}
  Result<std::string> ExecuteBash(const std::string&, std::stop_token,
                                  std::chrono::steady_clock::duration) const override {
    return std::string();
  }
  Result<std::unique_ptr<ReadCloser>> GetCommandReader(
      const std::string&, const std::vector<std::string>&, std::stop_token,
      std::chrono::steady_clock::duration) const override {
    return Result<std::unique_ptr<ReadCloser>>(MakeStringReader(listing_));
  }
  Result<std::unique_ptr<ReadCloser>> GetDirectoryFileCount(
      const std::string&, const std::vector<std::vector<std::string>>&) const override {
    return Result<std::unique_ptr<ReadCloser>>(MakeStringReader(""));
  }
  Result<std::string> GetExeDir() const override { return std::string(); }
  Result<std::unique_ptr<ReadCloser>> GetFileReader(const std::string& path) const override {
    return OpenFileReader(path);
  }

 private:
  std::string listing_;
};

struct Machine {
  fs::path dir;
  std::string listing;

  Machine() {
    std::string tmpl = (fs::temp_directory_path() / "zr-service-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    fs::create_directories(dir / "root/run/systemd/system");
    const char* folders[] = {"etc/systemd/system", "lib/systemd/system", "run/systemd/generator",
                             "usr/local/lib/systemd/system", "run/systemd/system"};
    // Most units live in /lib; every fifth file goes to one of the other folders.
    for (int i = 0; i < kUnitFiles; ++i) {
      const fs::path folder = dir / "root" / (i % 5 == 0 ? folders[(i / 5) % 5] : folders[1]);
      fs::create_directories(folder);
      std::ofstream(folder / ("unit" + std::to_string(i) + ".service"))
          << "[Unit]\nDescription=Synthetic unit " << i << "\nAfter=network.target\n\n"
          << "[Service]\nType=" << (i % 7 == 0 ? "idle" : "forking")
          << "\nExecStart=/usr/bin/daemon-" << i << " --foreground\nUser=user" << i % 13
          << "\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
      if (i % 3 == 0) {
        const fs::path marker =
            dir / "root/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants";
        fs::create_directories(marker);
        std::ofstream(marker / ("unit" + std::to_string(i) + ".service"));
      }
    }
    listing = "  UNIT LOAD ACTIVE SUB DESCRIPTION\n";
    for (int i = 0; i < kListedUnits; ++i) {
      // every fourth listed unit has no file (an instance of a template, say)
      const std::string name = i % 4 == 3 ? "inst@" + std::to_string(i) + ".service"
                                          : "unit" + std::to_string(i * 3) + ".service";
      listing += (i % 50 == 0 ? "\xE2\x97\x8F " : "  ") + name + " loaded " +
                 (i % 9 == 0 ? "inactive dead" : "active running") + " Synthetic unit\n";
    }
    listing += "\n" + std::to_string(kListedUnits) + " loaded units listed.\n";
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/systemctl.out") << listing;
    std::ofstream(dir / "bin/systemctl")
        << "#!/bin/sh\nexec cat \"$(dirname \"$0\")/systemctl.out\"\n";
    fs::permissions(dir / "bin/systemctl", fs::perms::owner_all);
    // Unit files installed a moment ago are read again until their time stamps are old
    // enough to tell a later change; a real machine's were installed long before.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Settings settings() const {
    Settings s = DefaultSettings();
    s.root = (dir / "root").string();
    s.searchPath = (dir / "bin").string();
    s.configPath = (dir / "zendrels_agent_plugin_cfg.json").string();
    return s;
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

double cpuMs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of this process and of its reaped children over a run, per iteration, less
// what the benchmark's own preparations took (Exclude).
class CpuCounters {
 public:
  CpuCounters() : self_(cpuMs(RUSAGE_SELF)), children_(cpuMs(RUSAGE_CHILDREN)) {}
  template <typename F>
  void Exclude(F&& f) {
    const double start = threadCpuMs();
    f();
    excluded_ += threadCpuMs() - start;
  }
  void Report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    const double self = (cpuMs(RUSAGE_SELF) - self_ - excluded_) / n;
    const double children = (cpuMs(RUSAGE_CHILDREN) - children_) / n;
    state.counters["self_cpu_ms"] = self;
    state.counters["child_cpu_ms"] = children;
    if (children > 0) state.counters["own_vs_child"] = self / children;
  }

 private:
  double self_;
  double children_;
  double excluded_ = 0;
};

// Yesterday's inventory: a few services changed state since.
ServiceSnapshot baselineFrom(ServiceSnapshot snap) {
  int i = 0;
  for (auto& [name, svc] : snap) {
    if (i++ % 50 == 0) svc.ServiceStatus = svc.ServiceStatus == "running" ? "stopped" : "running";
  }
  return snap;
}

void quietLogger() {
  logger::Config c;
  c.Destination = logger::DestinationDiscard();
  logger::Update(c);
}

// One cycle as the watcher runs it; `remember`: with the memos of unit files and of the
// snapshot file kept from cycle to cycle, as the watcher keeps them.
void pollCycles(benchmark::State& state, bool remember) {
  quietLogger();
  const Settings s = machine().settings();
  const ServiceSnapshot yesterday = baselineFrom(getServiceSnapshot(s).value);
  UnitFileMemo units;
  SnapshotFileMemo snapshotFile;
  if (remember) {
    // A watcher's steady state: the snapshot file it wrote a cycle ago has been found
    // unchanged once, after its time stamps had settled.
    dumpSnapshotIntoFile("bench", getServiceSnapshot(s, {}, &units).value, s, &snapshotFile);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    dumpSnapshotIntoFile("bench", getServiceSnapshot(s, {}, &units).value, s, &snapshotFile);
  }
  std::size_t services = 0, changes = 0;
  CpuCounters cpu;
  ServiceSnapshot baseline;
  for (auto _ : state) {
    // Yesterday's baseline again, which the watcher never copies: not part of its cycle.
    cpu.Exclude([&] { baseline = yesterday; });
    Result<ServiceSnapshot> current = getServiceSnapshot(s, {}, remember ? &units : nullptr);
    dumpSnapshotIntoFile("bench", current.value, s, remember ? &snapshotFile : nullptr);
    std::vector<Service> changed = diffServiceSnapShot("bench", baseline, current.value);
    PendingChangeMap pending;
    updateServiceAssetData(pending, changed, std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(createServiceAssetData(pending, 30, 2, {}, "bench", 0,
                                                    std::chrono::steady_clock::now(), Time::Now()));
    services = current.value.size();
    changes = changed.size();
  }
  cpu.Report(state);
  if (remember) {
    state.counters["files_looked_at"] = static_cast<double>(units.ReadCounts().filesLookedAt) /
                                        static_cast<double>(state.iterations());
  }
  state.counters["services"] = static_cast<double>(services);
  state.counters["changes"] = static_cast<double>(changes);
}

void BM_PollCycle(benchmark::State& state) {
  pollCycles(state, true);
}
BENCHMARK(BM_PollCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, every unit file read and the snapshot file written in every cycle.
void BM_PollCycleReadingEverything(benchmark::State& state) {
  pollCycles(state, false);
}
BENCHMARK(BM_PollCycleReadingEverything)->Unit(benchmark::kMillisecond)->UseRealTime();

// The listing alone: starting the fake systemctl, collecting and parsing its output.
void BM_ListingChildProcess(benchmark::State& state) {
  const Settings s = machine().settings();
  CpuCounters cpu;
  for (auto _ : state) benchmark::DoNotOptimize(getSystemDList(s));
  cpu.Report(state);
}
BENCHMARK(BM_ListingChildProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our own work: the same poll with the listing already in memory, with the memo of unit
// files (range 1) or without (range 0).
void BM_PollCycleWithoutChild(benchmark::State& state) {
  quietLogger();
  Settings s = machine().settings();
  s.env = std::make_shared<ListingEnv>(machine().listing);
  const ServiceSnapshot yesterday = baselineFrom(SystemDServices(s).value);
  UnitFileMemo units;
  CpuCounters cpu;
  ServiceSnapshot baseline;
  for (auto _ : state) {
    cpu.Exclude([&] { baseline = yesterday; });
    ServiceSnapshot current = SystemDServices(s, {}, state.range(0) ? &units : nullptr).value;
    std::vector<Service> changed = diffServiceSnapShot("bench", baseline, current);
    benchmark::DoNotOptimize(changed);
  }
  cpu.Report(state);
  state.counters["files_looked_at"] = static_cast<double>(units.ReadCounts().filesLookedAt) /
                                      static_cast<double>(state.iterations());
}
BENCHMARK(BM_PollCycleWithoutChild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of our own work: listing the search path's folders, and writing the snapshot file.
void BM_UnitSearchPathFiles(benchmark::State& state) {
  const Settings s = machine().settings();
  std::size_t files = 0;
  for (auto _ : state) files = getSystemDServiceFiles(s).size();
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_UnitSearchPathFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotFileWrite(benchmark::State& state) {
  quietLogger();
  const Settings s = machine().settings();
  const ServiceSnapshot snap = getServiceSnapshot(s).value;
  for (auto _ : state) dumpSnapshotIntoFile("bench", snap, s);
}
BENCHMARK(BM_SnapshotFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The snapshot file when nothing changed: encoded and compared, not written.
void BM_SnapshotFileUnchanged(benchmark::State& state) {
  quietLogger();
  const Settings s = machine().settings();
  const ServiceSnapshot snap = getServiceSnapshot(s).value;
  SnapshotFileMemo memo;
  dumpSnapshotIntoFile("bench", snap, s, &memo);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  dumpSnapshotIntoFile("bench", snap, s, &memo);
  CpuCounters cpu;
  for (auto _ : state) dumpSnapshotIntoFile("bench", snap, s, &memo);
  cpu.Report(state);
}
BENCHMARK(BM_SnapshotFileUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
