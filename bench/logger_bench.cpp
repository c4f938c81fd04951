// Cost of a log call: one below the threshold (only the level check) and one written
// INFO line, to a discarding writer and to a real log file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "common/logger/rotating_writer.h"

namespace {

using namespace zendrels::logger;

// Times the same formatted call in three settings, each with its own named logger at INFO level
// made by one helper. The loggers start with a discarding destination; the file case then swaps in
// a rotating writer in a temporary directory, and detaches and drains it once timing is over.
LogPtr MakeLogger(const std::string& name, const LogLevel& level) {
  Config c;
  c.Name = name;
  c.ServiceName = "ZENDRELS-PLUGIN";
  c.LogLevel = level;
  c.Destination = DestinationDiscard();
  return Update(c).value;
}

void BM_DebugBelowThreshold(benchmark::State& state) {
  LogPtr log = MakeLogger("bench-below", LevelInfo());
  int i = 0;
  for (auto _ : state) {
    // The arguments, ++i included, are evaluated even though the message is below the threshold.
    log->Debug("zendrel-plugin", "polled %d services in %s", ++i, "systemctl");
  }
}
BENCHMARK(BM_DebugBelowThreshold);

void BM_InfoLineDiscarded(benchmark::State& state) {
  LogPtr log = MakeLogger("bench-discard", LevelInfo());
  int i = 0;
  for (auto _ : state) {
    log->Info("zendrel-plugin", "polled %d services in %s", ++i, "systemctl");
  }
}
BENCHMARK(BM_InfoLineDiscarded);

void BM_InfoLineToFile(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "zr-logger-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so dir then holds the real name.
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  {
    auto file = std::make_shared<RotatingWriter>(
        RotatingOptions{dir + "/bench.log", 20 * 1048576, 2, 30, true});
    LogPtr log = MakeLogger("bench-file", LevelInfo());
    log->SetWriter(file);
    int i = 0;
    for (auto _ : state) {
      log->Info("zendrel-plugin", "polled %d services in %s", ++i, "systemctl");
    }
    // The logger lets go of the writer before it is drained and closed, outside the timed loop.
    log->SetWriter(nullptr);
    file->WaitIdle(std::chrono::seconds(60));
    file->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_InfoLineToFile);

}  // namespace

BENCHMARK_MAIN();
