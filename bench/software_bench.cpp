// One installed-software cycle without the package manager: parsing a 5,000-package
// query output and comparing it with the baseline. Iterations alternate between two
// outputs that differ in 50 upgrades, 10 removals and 10 installs, so every diff has work.

#include <benchmark/benchmark.h>

#include <string>

#include "events/software/software.h"

namespace {

using namespace zendrels;
using namespace zendrels::events::software;

std::string Output(int packages, bool changed) {
  std::string out;
  for (int i = 0; i < packages; ++i) {
    std::string name = "package-" + std::to_string(i);
    std::string version = "1." + std::to_string(i % 17) + "." + std::to_string(i % 5) + "-1";
    if (changed) {
      if (i % 100 == 7) version += "+deb12u1";  // 50 upgrades
      if (i % 500 == 3) continue;               // 10 removals
      if (i % 500 == 4) name += "-new";         // 10 installs (and 10 more removals)
    }
    out += "'" + name + "\t" + version +
           "\tDebian Maintainers <maint@example.org>\tinstall ok installed\n'";
  }
  return out;
}

void BM_ParseAndDiff(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string outputs[2] = {Output(n, false), Output(n, true)};
  asset::InstalledSoftwareMap baseline;
  ParseInstalledSoftware(outputs[0], baseline);
  std::size_t flip = 1;
  std::size_t changes = 0;
  for (auto _ : state) {
    asset::InstalledSoftwareMap current;
    ParseInstalledSoftware(outputs[flip], current);
    auto diff = diffInstalledSoftwareSnapShot(baseline, current);
    changes = diff.size();
    benchmark::DoNotOptimize(diff.data());
    flip ^= 1;
  }
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_ParseAndDiff)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string output = Output(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    asset::InstalledSoftwareMap current;
    ParseInstalledSoftware(output, current);
    benchmark::DoNotOptimize(current.size());
  }
}
BENCHMARK(BM_ParseOnly)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
