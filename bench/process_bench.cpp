// Reading the whole process table: the reader, the watcher's full snapshot on top of it,
// a floor of the same system calls with nothing around them, and `ps` run as a child.
// The argument is the size of the table: the set-up starts sleeping children until /proc
// lists that many processes. BM_SnapshotVsFloor alternates the snapshot and the floor in
// every iteration and compares their CPU time, which a busy machine disturbs far less
// than two benchmarks run one after the other.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/env/env.h"
#include "events/process/proc_table.h"
#include "events/process/process.h"
#include "proc_floor.h"
#include "sleepers.h"

namespace {

using namespace zendrels;
using namespace zendrels::events::process;

using bench::Sleepers;

Sleepers& theSleepers() {
  static Sleepers s;
  return s;
}

bool setUpTable(benchmark::State& state) {
  if (!theSleepers().SetTo(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("cannot start the sleeping children");
    return false;
  }
  return true;
}

double threadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_ProcTableReader(benchmark::State& state) {
  if (!setUpTable(state)) return;
  const ProcTableReader reader;
  std::size_t n = 0;
  for (auto _ : state) {
    auto table = reader.ReadAll();
    if (!table.ok()) {
      state.SkipWithError("cannot read /proc");
      return;
    }
    n = table.value.size();
    benchmark::DoNotOptimize(table.value.data());
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_ProcTableReader)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(5000);

void BM_FullProcessSnapshot(benchmark::State& state) {
  if (!setUpTable(state)) return;
  const ProcDalImpl dal;  // the table read logs nothing
  for (auto _ : state) {
    auto list = dal.fullProcessSnapshot();
    benchmark::DoNotOptimize(list.value.data());
  }
}
BENCHMARK(BM_FullProcessSnapshot)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(5000);

// The same reads with bare system calls (proc_floor.h).
using bench::ProcFloorRead;

void BM_FloorBareSyscalls(benchmark::State& state) {
  if (!setUpTable(state)) return;
  std::size_t n = 0;
  for (auto _ : state) n = ProcFloorRead();
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_FloorBareSyscalls)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(5000);

// The snapshot and the floor in turns; ratio is the snapshot's CPU time over the floor's.
void BM_SnapshotVsFloor(benchmark::State& state) {
  if (!setUpTable(state)) return;
  const ProcDalImpl dal;
  double snapshotNs = 0, floorNs = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    double t0 = threadCpuNs();
    auto list = dal.fullProcessSnapshot();
    benchmark::DoNotOptimize(list.value.data());
    double t1 = threadCpuNs();
    n = ProcFloorRead();
    double t2 = threadCpuNs();
    snapshotNs += t1 - t0;
    floorNs += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["processes"] = static_cast<double>(n);
  state.counters["snapshot_us"] = snapshotNs / iterations / 1e3;
  state.counters["floor_us"] = floorNs / iterations / 1e3;
  state.counters["ratio"] = floorNs > 0 ? snapshotNs / floorNs : 0;
}
BENCHMARK(BM_SnapshotVsFloor)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(5000);

void BM_PsChild(benchmark::State& state) {
  if (!setUpTable(state)) return;
  for (auto _ : state) {
    auto child = Child::Start("ps", {"-e", "-o", "pid=,comm="});
    if (!child.ok()) {
      state.SkipWithError("cannot start ps");
      return;
    }
    auto out = child.value->Wait();
    benchmark::DoNotOptimize(out.value.data());
  }
}
BENCHMARK(BM_PsChild)->Unit(benchmark::kMicrosecond)->Arg(1000)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
