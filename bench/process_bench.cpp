// Reading the whole process table: the reader, the watcher's full snapshot on top of it,
// a floor of the same system calls with nothing around them, and `ps` run as a child.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "common/env/env.h"
#include "events/process/proc_table.h"
#include "events/process/process.h"

namespace {

using namespace zendrels;
using namespace zendrels::events::process;

void BM_ProcTableReader(benchmark::State& state) {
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
BENCHMARK(BM_ProcTableReader)->Unit(benchmark::kMicrosecond);

void BM_FullProcessSnapshot(benchmark::State& state) {
  const ProcDalImpl dal;  // the table read logs nothing
  for (auto _ : state) {
    auto list = dal.fullProcessSnapshot();
    benchmark::DoNotOptimize(list.value.data());
  }
}
BENCHMARK(BM_FullProcessSnapshot)->Unit(benchmark::kMicrosecond);

// The same reads with bare system calls: list /proc, and for every numeric entry one
// read of its status file and one read of its exe link. Nothing is kept.
void BM_FloorBareSyscalls(benchmark::State& state) {
  alignas(dirent64) char dents[32 * 1024];
  char status[512];
  char link[PATH_MAX];
  char rel[32];
  std::size_t n = 0;
  for (auto _ : state) {
    n = 0;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (;;) {
      const ssize_t got = ::getdents64(dir, dents, sizeof dents);
      if (got <= 0) break;
      for (ssize_t off = 0; off < got;) {
        const auto* d = reinterpret_cast<const dirent64*>(dents + off);
        off += d->d_reclen;
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        const std::size_t len = std::strlen(d->d_name);
        std::memcpy(rel, d->d_name, len);
        std::memcpy(rel + len, "/status", sizeof "/status");
        const int fd = ::openat(dir, rel, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        benchmark::DoNotOptimize(::read(fd, status, sizeof status));
        ::close(fd);
        std::memcpy(rel + len, "/exe", sizeof "/exe");
        benchmark::DoNotOptimize(::readlinkat(dir, rel, link, sizeof link));
        ++n;
      }
    }
    ::close(dir);
  }
  state.counters["processes"] = static_cast<double>(n);
}
BENCHMARK(BM_FloorBareSyscalls)->Unit(benchmark::kMicrosecond);

void BM_PsChild(benchmark::State& state) {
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
BENCHMARK(BM_PsChild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
