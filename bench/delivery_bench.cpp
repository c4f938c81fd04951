// Cost of delivering one event to the agent the way the delivery task does it: a fresh
// connection, one request with a ~1 KB payload in its task-body header, the answer read,
// the connection closed. Next to it, the floor: the same request bytes over bare
// socket/connect/write/read/close calls against the same agent simulator. The summary
// line gives the ratio of the two times.
//
// The event spool beside it: a burst of 10,000 of that event handed to the spool (group
// commit: written at once, flushed by the spool's writer task), next to the same burst
// with one flush per event through the spool (its earlier path) and the disk's floor for
// that, a bare write+fdatasync loop; all three in one run on the same disk. And 10,000
// spooled events drained by the spool's delivery task next to the same 10,000 delivered
// live, one after another, by the same delivery function.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agent-sim/agentsim.h"
#include "common/pipes/pipes.h"
#include "host/protocol/protocol.h"
#include "host/server/server.h"
#include "host/spool/event_spool.h"

namespace {

using namespace zendrels;

constexpr char kTarget[] = "/zendrels/data";
constexpr char kTxn[] = "0f6c2b1e-8d3a-4f5b-9c7e-2a1d4b6e8f90";
const std::vector<std::string> kResourcePaths = {"/performance/process"};

// A process event of about 1 KB, as the process watcher sends it.
std::string TaskBody() {
  std::string body = "[";
  for (int i = 0; body.size() < 1000; ++i) {
    if (i > 0) body += ',';
    body +=
        R"({"createTimeUTC":"2025-01-01T10:00:00.123456Z","createdBy":"/agent/plugin/zendrels",)"
        R"("index":)" +
        std::to_string(i) + R"(,"name":"sleep","processID":)" + std::to_string(4000 + i) +
        R"(,"type":"perfProcess","status":"running","modulePath":"/usr/bin/sleep"})";
  }
  return body + "]";
}

// The bytes sendRequest writes for that event (no configuration loaded: persist "false").
std::string WireBytes(const std::string& body) {
  protocol::HTTPRequest req;
  req.Method = "POST";
  req.Target = kTarget;
  req.Headers.SetKeyValue(protocol::kHeaderUserAgent, std::string(protocol::kUserAgent));
  req.Headers.SetKeyValues(protocol::kHeaderResourcePath, kResourcePaths);
  req.Headers.SetKeyValue(protocol::kHeaderRequestID, kTxn);
  req.Headers.SetKeyValue(protocol::kHeaderPersistData, "false");
  req.Headers.SetKeyValue(protocol::kHeaderTaskBody, body);
  return protocol::SerializeRequest(req);
}

class SimFixture {
 public:
  SimFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr-dbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    agentsim::Options opts;
    opts.pluginToAgentPath = dir_ + "/p2a.sock";
    opts.keepEvents = false;
    auto sim = agentsim::AgentSim::Start(opts);
    if (sim) sim_ = std::move(sim.value);
  }
  ~SimFixture() {
    sim_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return sim_ != nullptr; }
  std::string path() const { return dir_ + "/p2a.sock"; }
  std::size_t events() const { return sim_->EventCount(); }

 private:
  std::string dir_;
  std::unique_ptr<agentsim::AgentSim> sim_;
};

void BM_DeliverySendRequest(benchmark::State& state) {
  SimFixture sim;
  if (!sim.ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  const std::string body = TaskBody();
  const std::string path = sim.path();
  for (auto _ : state) {
    auto conn = pipes::DialPipe(path, std::chrono::seconds(60));
    if (!conn) {
      state.SkipWithError(ErrorText(conn.err).c_str());
      break;
    }
    auto resp = protocol::sendRequest(kTarget, body, *conn.value, "", kResourcePaths, kTxn,
                                      protocol::kResponseReadTimeout);
    if (!resp || resp.value.Status != 200) {
      state.SkipWithError("delivery failed");
      break;
    }
    conn.value->Close();
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(sim.events()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WireBytes(body).size()));
}
BENCHMARK(BM_DeliverySendRequest)->UseRealTime();

void BM_DeliveryBareSyscalls(benchmark::State& state) {
  SimFixture sim;
  if (!sim.ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  const std::string wire = WireBytes(TaskBody());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = sim.path();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  char head[4096];
  char rest[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      if (fd >= 0) ::close(fd);
      break;
    }
    std::size_t off = 0;
    while (off < wire.size()) {
      const ssize_t put = ::write(fd, wire.data() + off, wire.size() - off);
      if (put <= 0) break;
      off += static_cast<std::size_t>(put);
    }
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, got == 0 ? head : rest, sizeof head);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (off != wire.size() || got < 12 || std::memcmp(head, "HTTP/1.1 200", 12) != 0) {
      state.SkipWithError("delivery failed");
      break;
    }
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(sim.events()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DeliveryBareSyscalls)->UseRealTime();

constexpr int kDrained = 10'000;

spool::SpooledEvent BenchEvent(int i) {
  return {"perfProcess", kTarget, TaskBody(), "", kResourcePaths, kTxn + std::to_string(i)};
}

std::string TempDir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) == nullptr ? std::string() : tmpl;
}

constexpr int kBurst = 10'000;

// The burst handed over one event after another, then waited for until it is flushed;
// the longest hand-over and the wait after the last are reported too.
void BM_SpoolBurstGroupCommit(benchmark::State& state) {
  const std::string dir = TempDir("zr-sbench");
  const std::string rec = spool::Encode(BenchEvent(0));
  double longest = 0, tail = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    auto s = spool::Spool::Open(dir, std::uint64_t{64} << 20, logger::Get(), "bench");
    if (!s) {
      state.SkipWithError(ErrorText(s.err).c_str());
      return;
    }
    for (int i = 0; i < kBurst; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (Err err = s.value->Append(rec)) {
        state.SkipWithError(ErrorText(err).c_str());
        return;
      }
      longest = std::max(
          longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (!s.value->WaitFlushed(std::chrono::minutes(1))) {
      state.SkipWithError("the burst was not flushed");
      return;
    }
    tail = std::max(tail,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
    state.PauseTiming();
    s.value.reset();
    state.ResumeTiming();
  }
  state.counters["longest_handover_ms"] = longest * 1e3;
  state.counters["flush_after_last_ms"] = tail * 1e3;
  state.SetItemsProcessed(state.iterations() * kBurst);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpoolBurstGroupCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The spool's earlier path: each append flushed before the next.
void BM_SpoolBurstFlushEach(benchmark::State& state) {
  const std::string dir = TempDir("zr-sbench");
  const std::string rec = spool::Encode(BenchEvent(0));
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    auto s = spool::Spool::Open(dir, std::uint64_t{64} << 20, logger::Get(), "bench");
    if (!s) {
      state.SkipWithError(ErrorText(s.err).c_str());
      return;
    }
    for (int i = 0; i < kBurst; ++i) {
      Err err = s.value->Append(rec);
      if (!err) err = s.value->Sync();
      if (err) {
        state.SkipWithError(ErrorText(err).c_str());
        return;
      }
    }
    state.PauseTiming();
    s.value.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpoolBurstFlushEach)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The disk's floor for one flush per event: the record's bytes written at the end of a
// file and flushed with fdatasync, nothing else.
void BM_BurstBareFdatasyncEach(benchmark::State& state) {
  const std::string dir = TempDir("zr-sbench");
  const std::string rec = spool::Encode(BenchEvent(0));
  for (auto _ : state) {
    const int fd = ::open((dir + "/floor").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    off_t end = 0;
    for (int i = 0; i < kBurst; ++i) {
      if (::pwrite(fd, rec.data(), rec.size(), end) != static_cast<ssize_t>(rec.size()) ||
          ::fdatasync(fd) != 0) {
        state.SkipWithError("write failed");
        break;
      }
      end += static_cast<off_t>(rec.size());
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BurstBareFdatasyncEach)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// 10,000 events sent one after another by the function both paths use.
void BM_Deliver10kLive(benchmark::State& state) {
  SimFixture sim;
  if (!sim.ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  std::vector<spool::SpooledEvent> evs;
  for (int i = 0; i < kDrained; ++i) evs.push_back(BenchEvent(i));
  for (auto _ : state) {
    for (const auto& ev : evs) {
      if (!host::DeliverToAgent(sim.path(), ev, {})) {
        state.SkipWithError("delivery failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_Deliver10kLive)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 10,000 events waiting in the spool, drained by its delivery task; each run
// starts from a copy of one filled spool.
void BM_Drain10kSpooled(benchmark::State& state) {
  SimFixture sim;
  const std::string filled = TempDir("zr-sbench");
  const std::string work = filled + "-run";
  {
    auto s = spool::Spool::Open(filled, 0, logger::Get(), "bench");
    if (!sim.ok() || !s) {
      state.SkipWithError("simulator or spool did not start");
      return;
    }
    for (int i = 0; i < kDrained; ++i) s.value->Append(spool::Encode(BenchEvent(i)));
  }
  const std::string pipe = sim.path();
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(work);
    std::filesystem::copy(filled, work);
    state.ResumeTiming();
    auto es = spool::EventSpool::Open(
        work, 64,
        [pipe](const spool::SpooledEvent& ev, std::stop_token stop) {
          return host::DeliverToAgent(pipe, ev, std::move(stop));
        },
        logger::Get(), "bench");
    if (!es || !es.value->Queue().WaitEmpty(std::chrono::minutes(5))) {
      state.SkipWithError("the spool did not drain");
      break;
    }
    es.value->Stop();
  }
  std::filesystem::remove_all(work);
  std::filesystem::remove_all(filled);
}
BENCHMARK(BM_Drain10kSpooled)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Adds up time and events of every run (repetitions included) of each benchmark so the
// summary can compare their mean time per event.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own reporter does by default.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      Total& t = totals[r.run_name.function_name];
      t.seconds += r.real_accumulated_time;
      t.events += static_cast<double>(r.iterations);
    }
  }
  struct Total {
    double seconds = 0;
    double events = 0;
  };
  std::map<std::string, Total> totals;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto perEvent = [&](const char* name) {
    const auto it = reporter.totals.find(name);
    return it == reporter.totals.end() || it->second.events == 0
               ? 0.0
               : it->second.seconds / it->second.events;
  };
  const double ours = perEvent("BM_DeliverySendRequest");
  const double floor = perEvent("BM_DeliveryBareSyscalls");
  if (ours > 0 && floor > 0) {
    std::printf(
        "\ndelivery: %.0f events/s, bare syscalls: %.0f events/s, ratio %.2fx (goal <= 1.5x)\n",
        1.0 / ours, 1.0 / floor, ours / floor);
  }
  // Runs of a burst count as one "event" there: per-event rates divide by the burst.
  const double group = perEvent("BM_SpoolBurstGroupCommit") / kBurst;
  const double flushEach = perEvent("BM_SpoolBurstFlushEach") / kBurst;
  const double bare = perEvent("BM_BurstBareFdatasyncEach") / kBurst;
  if (group > 0 && bare > 0) {
    std::printf(
        "burst of %d events: group commit %.0f events/s, one flush per event through the spool "
        "%.0f events/s, bare write+fdatasync %.0f events/s; group commit %.1fx the bare loop "
        "(goal >= 20x)\n",
        kBurst, 1.0 / group, flushEach > 0 ? 1.0 / flushEach : 0.0, 1.0 / bare, bare / group);
  }
  const double live = perEvent("BM_Deliver10kLive");
  const double drain = perEvent("BM_Drain10kSpooled");
  if (live > 0 && drain > 0) {
    std::printf(
        "10,000 events: live %.0f ms, drained from the spool %.0f ms, ratio %.2fx (goal <= 1.5x)\n",
        live * 1e3, drain * 1e3, drain / live);
  }
  benchmark::Shutdown();
  return 0;
}
