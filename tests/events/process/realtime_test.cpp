// Process starts and ends taken from the kernel: decoding the connector's bytes, sharing
// the reported state with the poll, and the watcher with the setting on and off.

#include "events/process/realtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "common/json/json.h"
#include "events/process/cn_proc_decode.h"
#include "events/process/process.h"
#include "events/process/test_support.h"
#include "events/watcher_harness.h"

extern char** environ;

namespace zendrels::events::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = ProcConnectorEvent::Kind;
using Bytes = std::vector<std::byte>;

// The captured datagrams, in file order.
std::vector<Bytes> Capture() {
  std::ifstream in(ZR_TESTDATA_DIR "/cn_proc_capture.hex");
  std::vector<Bytes> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    Bytes b;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      b.push_back(static_cast<std::byte>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(b));
  }
  return out;
}

ProcConnectorEvent Ev(Kind k, std::int32_t pid) {
  ProcConnectorEvent e;
  e.kind = k;
  e.Pid = pid;
  return e;
}

TEST(DecodeProcConnector, CapturedDatagrams) {
  const auto dgrams = Capture();
  ASSERT_EQ(dgrams.size(), 6u);
  std::vector<ProcConnectorEvent> got;
  Bytes all;
  for (const auto& d : dgrams) {
    const DecodeStats st = DecodeProcConnector(d, got);
    EXPECT_EQ(st.malformed, 0u);
    EXPECT_FALSE(st.overrun);
    all.insert(all.end(), d.begin(), d.end());
  }
  ProcConnectorEvent ack;
  ack.kind = Kind::kAck;
  ack.Seq = 0x102;
  ack.Ack = 0x5679;
  // The thread's start and end are not process events.
  const std::vector<ProcConnectorEvent> want{ack, Ev(Kind::kFork, 16050), Ev(Kind::kExec, 16050),
                                             Ev(Kind::kExit, 16050)};
  EXPECT_EQ(got, want);

  // Several messages in one datagram decode the same.
  std::vector<ProcConnectorEvent> again;
  EXPECT_EQ(DecodeProcConnector(all, again).malformed, 0u);
  EXPECT_EQ(again, want);
}

TEST(DecodeProcConnector, DamagedBytesAreRefusedNeverOverread) {
  const Bytes exec = Capture().at(4);
  ASSERT_EQ(exec.size(), 76u);
  // Offsets: netlink header 0..15 (length at 0, type at 4), connector header 16..35 (index at
  // 16, payload length at 32), event 36.. (what at 36, pids at 52).
  auto put32 = [](Bytes b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, sizeof v);
    return b;
  };
  auto put16 = [](Bytes b, std::size_t at, std::uint16_t v) {
    std::memcpy(b.data() + at, &v, sizeof v);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t events;
    std::size_t malformed;
    bool overrun;
  };
  const Case cases[] = {
      {"intact", exec, 1, 0, false},
      {"netlink length below its header", put32(exec, 0, 8), 0, 1, false},
      {"netlink length past the datagram", put32(exec, 0, 200), 0, 1, false},
      {"netlink header only, then 60 bytes of no message", put32(exec, 0, 16), 0, 2, false},
      {"another connector", put32(exec, 16, 2), 0, 1, false},
      {"payload length past the message", put16(exec, 32, 200), 0, 1, false},
      {"payload too short for an exec", put16(exec, 32, 20), 0, 1, false},
      {"event of no interest (comm)", put32(exec, 36, 0x200), 0, 0, false},
      {"overrun notice", put16(exec, 4, 4 /* NLMSG_OVERRUN */), 0, 0, true},
      {"no-op", put16(exec, 4, 1 /* NLMSG_NOOP */), 0, 0, false},
      {"trailing bytes",
       [&] {
         Bytes b = exec;
         b.resize(b.size() + 6);
         return b;
       }(),
       1, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<ProcConnectorEvent> out;
    const DecodeStats st = DecodeProcConnector(c.bytes, out);
    EXPECT_EQ(out.size(), c.events) << c.what;
    EXPECT_EQ(st.malformed, c.malformed) << c.what;
    EXPECT_EQ(st.overrun, c.overrun) << c.what;
  }
  // Every cut of every captured datagram: an event only from a whole message.
  for (const auto& d : Capture()) {
    for (std::size_t n = 0; n < d.size(); ++n) {
      std::vector<ProcConnectorEvent> out;
      Bytes cut(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
      DecodeProcConnector(cut, out);
      EXPECT_TRUE(out.empty()) << n;
    }
  }
}

// What the ledger is told, in order, and what it answers. Poll reports read "+pid" for a
// start and "-pid" for a stop.
struct Op {
  enum What { kMark, kPoll, kStart, kEnd, kFork } what;
  std::vector<std::int32_t> pids = {};  // kPoll: the table; otherwise one pid
  std::vector<std::int32_t> want = {};  // kPoll: the report; kStart/kEnd: {1} news, {} not
};

performance::PerformanceProcess Rec(std::int32_t pid) {
  performance::PerformanceProcess p;
  p.ProcessID = pid;
  p.Name = "watched";
  p.Status = std::string(performance::kStatusRunning);
  return p;
}

std::vector<std::int32_t> Signed(const ProcessList& l) {
  std::vector<std::int32_t> out;
  for (const auto& p : l) out.push_back(p.Status == "terminated" ? -p.ProcessID : p.ProcessID);
  return out;
}

TEST(ReportLedger, EachStartAndEndOnceWhicheverSideSeesIt) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"ends while the poll reads",
       {{Op::kPoll, {5}, {5}},
        {Op::kMark},
        {Op::kEnd, {5}, {1}},
        {Op::kPoll, {5}, {}},
        {Op::kPoll, {}, {}}}},
      {"starts after the poll read",
       {{Op::kMark},
        {Op::kStart, {7}, {1}},
        {Op::kPoll, {}, {}},
        {Op::kPoll, {7}, {}},
        {Op::kPoll, {}, {-7}}}},
      {"not reaped yet: still listed after its end",
       {{Op::kPoll, {5}, {5}},
        {Op::kEnd, {5}, {1}},
        {Op::kPoll, {5}, {}},
        {Op::kPoll, {5}, {}},
        {Op::kPoll, {}, {}}}},
      {"id taken by a forked process after the end",
       {{Op::kPoll, {5}, {5}},
        {Op::kEnd, {5}, {1}},
        {Op::kPoll, {5}, {}},
        {Op::kFork, {5}},
        {Op::kPoll, {5}, {5}}}},
      {"id taken by an exec after the end",
       {{Op::kPoll, {5}, {5}}, {Op::kEnd, {5}, {1}}, {Op::kStart, {5}, {1}}, {Op::kPoll, {5}, {}}}},
      {"told twice",
       {{Op::kStart, {9}, {1}},
        {Op::kStart, {9}, {}},
        {Op::kPoll, {9}, {}},
        {Op::kEnd, {9}, {1}},
        {Op::kEnd, {9}, {}},
        {Op::kPoll, {}, {}}}},
      {"end missed by the connector",
       {{Op::kStart, {3}, {1}}, {Op::kPoll, {3, 4}, {4}}, {Op::kPoll, {4}, {-3}}}},
      {"end of a process never reported", {{Op::kEnd, {8}, {}}, {Op::kPoll, {8}, {8}}}},
  };
  for (const auto& c : cases) {
    ReportLedger ledger;
    std::optional<ReportLedger::Mark> mark;
    int step = 0;
    for (const auto& op : c.ops) {
      ++step;
      auto lk = ledger.Lock();
      switch (op.what) {
        case Op::kMark:
          lk.unlock();
          mark = ledger.Begin();
          break;
        case Op::kPoll: {
          if (!mark) {
            lk.unlock();
            mark = ledger.Begin();
            lk.lock();
          }
          ProcessList table;
          for (auto pid : op.pids) table.push_back(Rec(pid));
          EXPECT_EQ(Signed(ledger.ReconcileLocked(table, *mark)), op.want)
              << c.name << ", step " << step;
          mark.reset();
          break;
        }
        case Op::kStart:
          EXPECT_EQ(ledger.StartedLocked(Rec(op.pids[0])), !op.want.empty())
              << c.name << ", step " << step;
          break;
        case Op::kEnd: {
          const auto stop = ledger.EndedLocked(op.pids[0]);
          EXPECT_EQ(stop.has_value(), !op.want.empty()) << c.name << ", step " << step;
          if (stop) {
            EXPECT_EQ(stop->Status, "terminated");
          }
          break;
        }
        case Op::kFork:
          ledger.ForkedLocked(op.pids[0]);
          break;
      }
    }
  }
}

TEST(ReportLedger, WithoutConnectorItIsThePollsDifference) {
  // Tables of successive polls; records carry an index so that a kept record shows.
  const std::vector<std::vector<std::pair<std::int32_t, std::int64_t>>> tables{
      {{1, 0}, {2, 1}}, {{1, 5}, {2, 6}}, {{2, 0}, {3, 1}}, {}, {{4, 9}}};
  ReportLedger ledger;
  ProcessList last;
  for (const auto& t : tables) {
    ProcessList current;
    for (auto [pid, index] : t) {
      auto p = Rec(pid);
      p.Index = index;
      current.push_back(p);
    }
    const ProcessList want = DiffLastAndCurrentSnapshot(last, current);
    if (!want.empty()) last = current;
    const auto mark = ledger.Begin();
    auto lk = ledger.Lock();
    EXPECT_EQ(ledger.ReconcileLocked(current, mark), want);
  }
}

TEST(ReportLedger, BatchesKeepEachProcessInOrderAndStopsFirst) {
  ReportLedger ledger;
  auto stop = [](std::int32_t pid) {
    auto p = Rec(pid);
    p.Status = std::string(performance::kStatusTerminated);
    return p;
  };
  {
    auto lk = ledger.Lock();
    ledger.QueueLocked({Rec(1), Rec(2), stop(1), Rec(3), stop(2), Rec(1), stop(4)});
  }
  std::stop_source never;
  std::vector<std::vector<std::int32_t>> batches;
  for (;;) {
    auto t = ledger.Take(3, 0ms, never.get_token());
    if (t.batch.empty()) break;
    batches.push_back(Signed(t.batch));
  }
  // At most three a batch; a second report of an id waits for the next batch, with every
  // later report of that id; stops go first within a batch.
  const std::vector<std::vector<std::int32_t>> want{{1, 2, 3}, {-1, -2, -4}, {1}};
  EXPECT_EQ(batches, want);
}

// With a gathering window the taker does not leave with the first report: what arrives
// while the window is open goes in the same batch, up to `max`; a report alone goes out
// alone once the window has passed; without a window it goes out at once.
TEST(ReportLedger, WindowGathersReportsIntoOneBatch) {
  std::stop_source never;
  {
    SCOPED_TRACE("reports arriving within the window, the batch ended by max");
    ReportLedger ledger;
    std::vector<std::int32_t> got;
    std::jthread taker([&] { got = Signed(ledger.Take(3, 10s, never.get_token(), 1h).batch); });
    for (std::int32_t pid : {1, 2, 3}) {
      auto lk = ledger.Lock();
      ledger.QueueLocked({Rec(pid)});
    }
    taker.join();
    EXPECT_EQ(got, (std::vector<std::int32_t>{1, 2, 3}));
  }
  {
    SCOPED_TRACE("a stop ends the gathering with what has come");
    ReportLedger ledger;
    std::stop_source stop;
    std::vector<std::int32_t> got;
    std::jthread taker([&] { got = Signed(ledger.Take(100, 10s, stop.get_token(), 1h).batch); });
    for (std::int32_t pid : {4, 5}) {
      auto lk = ledger.Lock();
      ledger.QueueLocked({Rec(pid)});
    }
    stop.request_stop();
    taker.join();
    EXPECT_EQ(got, (std::vector<std::int32_t>{4, 5}));
  }
  for (const auto window : {0ms, 150ms}) {
    SCOPED_TRACE("one report, window " + std::to_string(window.count()) + " ms");
    ReportLedger ledger;
    const auto t0 = std::chrono::steady_clock::now();  // the window counts from the queueing
    {
      auto lk = ledger.Lock();
      ledger.QueueLocked({Rec(7)});
    }
    auto t = ledger.Take(100, 10s, never.get_token(), window);
    EXPECT_EQ(Signed(t.batch), std::vector<std::int32_t>{7});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, window);
  }
}

// The connector, the poll, the publisher and folding at a tiny bound, driven at random
// over a few process ids that are reused often. What the agent is told must stay a
// consistent story for every id (a start only for an id it believes stopped, a stop only
// for one it believes running, no id twice in one event), and once everything waiting is
// out, what it believes running is what runs.
TEST(ReportLedger, FoldingKeepsTheAgentsPictureTrue) {
  for (const std::size_t bound : {2u, 5u, 64u}) {
    for (unsigned seed = 1; seed <= 30; ++seed) {
      SCOPED_TRACE("bound " + std::to_string(bound) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      auto roll = [&](unsigned n) { return rng() % n; };
      ReportLedger ledger;
      ledger.SetQueueBound(bound);
      std::set<std::int32_t> running;   // the truth
      std::set<std::int32_t> believed;  // the agent's picture
      std::stop_source never;
      bool consistent = true;
      auto take = [&](std::size_t max) {
        auto t = ledger.Take(max, 0ms, never.get_token());
        std::set<std::int32_t> inBatch;
        for (const auto& p : t.batch) {
          const bool stop = p.Status == "terminated";
          consistent =
              consistent && inBatch.insert(p.ProcessID).second &&
              (stop ? believed.erase(p.ProcessID) == 1 : believed.insert(p.ProcessID).second);
        }
        return !t.batch.empty();
      };
      auto poll = [&] {
        const auto mark = ledger.Begin();
        ProcessList table;
        for (auto pid : running) table.push_back(Rec(pid));
        auto lk = ledger.Lock();
        ledger.QueueLocked(ledger.ReconcileLocked(std::move(table), mark));
      };
      for (int step = 0; step < 400 && consistent; ++step) {
        const std::int32_t pid = 1 + static_cast<std::int32_t>(roll(8));
        switch (roll(6)) {
          case 0:
          case 1:
            if (!running.contains(pid)) {
              running.insert(pid);
              auto lk = ledger.Lock();
              ledger.ForkedLocked(pid);
              // Now and then the connector misses a start (an overflow); the poll finds it.
              if (roll(10) > 0 && ledger.StartedLocked(Rec(pid))) ledger.QueueLocked({Rec(pid)});
            }
            break;
          case 2:
          case 3:
            if (running.erase(pid) > 0 && roll(10) > 0) {
              auto lk = ledger.Lock();
              if (auto stop = ledger.EndedLocked(pid)) ledger.QueueLocked({std::move(*stop)});
            }
            break;
          case 4:
            take(1 + roll(4));
            break;
          case 5:
            if (roll(4) == 0) poll();
            break;
        }
      }
      ASSERT_TRUE(consistent);
      // Out with everything: what waits, then a poll for what was folded, over again (a
      // poll's own reports are folded too at the smallest bound, all but two a round).
      for (int round = 0; round < 8; ++round) {
        while (take(1 + roll(4))) {
        }
        poll();
      }
      while (take(4)) {
      }
      EXPECT_TRUE(consistent);
      EXPECT_EQ(believed, running);
      auto lk = ledger.Lock();
      EXPECT_EQ(ledger.WaitingLocked(), 0u);
      if (bound == 64) {
        EXPECT_EQ(ledger.FoldedLocked(), 0u) << "nothing folded below the bound";
      }
    }
  }
}

TEST(ReportLedger, FoldsPastTheBoundAndSaysSoOncePerBurst) {
  ReportLedger ledger;
  ledger.SetQueueBound(8);
  std::stop_source never;
  {
    auto lk = ledger.Lock();
    for (std::int32_t pid = 1; pid <= 20; ++pid) {
      ASSERT_TRUE(ledger.StartedLocked(Rec(pid)));
      ledger.QueueLocked({Rec(pid)});
    }
    EXPECT_LE(ledger.WaitingLocked(), 8u);
    EXPECT_EQ(ledger.FoldedLocked() + ledger.WaitingLocked(), 20u) << "every report accounted";
  }
  std::uint64_t warned = 0, bursts = 0;
  std::set<std::int32_t> told;
  auto drain = [&] {
    for (;;) {
      auto t = ledger.Take(3, 0ms, never.get_token());
      if (t.burstFolded > 0) {
        ++bursts;
        warned += t.burstFolded;
      }
      if (t.batch.empty()) break;
      for (const auto& p : t.batch) EXPECT_TRUE(told.insert(p.ProcessID).second);
    }
  };
  drain();
  EXPECT_EQ(bursts, 1u);
  {
    auto lk = ledger.Lock();
    EXPECT_EQ(warned, ledger.FoldedLocked());
  }
  ledger.SetQueueBound(64);
  // The folded starts come from the next poll, each once.
  ProcessList table;
  for (std::int32_t pid = 1; pid <= 20; ++pid) table.push_back(Rec(pid));
  const auto mark = ledger.Begin();
  {
    auto lk = ledger.Lock();
    ledger.QueueLocked(ledger.ReconcileLocked(table, mark));
  }
  drain();
  EXPECT_EQ(told.size(), 20u);
  EXPECT_EQ(bursts, 1u) << "no new burst without new folding";
}

// A copy of sleep under a name no other process on the machine has.
class NamedSleep {
 public:
  NamedSleep() {
    char tmpl[] = "/tmp/zr-rt-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    name_ = "zrrt" + std::to_string(::getpid() % 1000000);
    std::error_code ec;
    fs::copy_file("/bin/sleep", dir_ + "/" + name_, ec);
    if (ec) dir_.clear();
  }
  ~NamedSleep() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  const std::string& Name() const { return name_; }
  std::string Path() const { return dir_ + "/" + name_; }

  // Runs it for `seconds` and reaps it; its pid.
  pid_t Run(const char* seconds) const {
    const std::string path = Path();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(seconds), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return pid;
  }

 private:
  std::string dir_;
  std::string name_;
};

TEST(ListenProcessEvents, ShortLivedProcessReportedOnlyWithTheSetting) {
  NamedSleep prog;
  ASSERT_TRUE(prog.ok());
  for (const bool realtime : {false, true}) {
    SCOPED_TRACE(realtime ? "on" : "off");
    zendrels::testing::LogCapture logs;
    auto cfg = std::make_shared<config::Config>();
    cfg->ProcessEventsRealtime = realtime;
    config::Event event;
    event.Name = "perfProcess";
    event.Type = "process";
    // No poll comes within the test: whatever arrives came from the kernel.
    event.API.PollingIntervalInSec = 3600;
    event.API.AlertServices = {prog.Name()};
    auto run = [cfg](WatchArgs& args) {
      NewProcDalImpl(cfg, args.event).ListenProcessEvents(args);
    };
    zendrels::testing::WatcherRun watcher(run, event, "txn-rt");
    if (realtime) {
      ASSERT_TRUE(zendrels::testing::Eventually([&] {
        return logs.Contains("listening to the process connector") ||
               logs.Contains("not available");
      }));
      if (logs.Contains("not available")) {
        GTEST_SKIP() << "the process connector is not permitted here: " << logs.Text();
      }
    }
    const pid_t pid = prog.Run("0.02");
    ASSERT_GT(pid, 0);
    if (!realtime) {
      EXPECT_FALSE(watcher.Take(500ms).has_value());
      EXPECT_FALSE(logs.Contains("process connector"));
      EXPECT_TRUE(watcher.StopAndWaitEnd());
      continue;
    }
    auto start = watcher.Take();
    ASSERT_TRUE(start.has_value());
    json::Value body = Body(*start);
    ASSERT_EQ(body.size(), 1u) << start->EventDataBytes;
    EXPECT_EQ(body[0]["processID"], pid);
    EXPECT_EQ(body[0]["name"], prog.Name());
    EXPECT_EQ(body[0]["status"], "running");
    EXPECT_EQ(body[0]["modulePath"], prog.Path());
    EXPECT_EQ(start->EventType, "perfProcess");
    auto stop = watcher.Take();
    ASSERT_TRUE(stop.has_value());
    body = Body(*stop);
    ASSERT_EQ(body.size(), 1u) << stop->EventDataBytes;
    EXPECT_EQ(body[0]["processID"], pid);
    EXPECT_EQ(body[0]["status"], "terminated");
    EXPECT_EQ(body[0]["modulePath"], prog.Path()) << "the record reported at the start";
    EXPECT_TRUE(watcher.StopAndWaitEnd(2s));
    EXPECT_TRUE(logs.Contains("Process connector closed:"));
  }
}

}  // namespace
}  // namespace zendrels::events::process
