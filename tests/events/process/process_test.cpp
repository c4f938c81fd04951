#include "events/process/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/json/json.h"
#include "events/fake_clock.h"
#include "events/process/proc_table.h"
#include "events/process/test_support.h"
#include "events/process/util.h"
#include "events/watcher_harness.h"
#include "support/qemu.h"

namespace zendrels::events::process {
namespace {

namespace fs = std::filesystem;
using performance::PerformanceProcess;
using namespace std::chrono_literals;

// Status is set to running because the comparison also looks at status; two records made here with
// the same id count as unchanged whatever their names and indexes.
PerformanceProcess Proc(std::int32_t pid, std::string name, std::int64_t index = 0) {
  PerformanceProcess p;
  p.ProcessID = pid;
  p.Name = std::move(name);
  p.Index = index;
  p.Status = std::string(performance::kStatusRunning);
  return p;
}

// Keeps the list's order, so comparing the result checks the order of the records as well as which
// ones are there.
std::vector<std::int32_t> Pids(const ProcessList& list) {
  std::vector<std::int32_t> out;
  for (const auto& p : list) out.push_back(p.ProcessID);
  return out;
}

TEST(PerformanceProcessJson, EveryFieldWrittenInOrder) {
  PerformanceProcess p;
  // The fraction is in nanoseconds and loses its trailing zeros: 123400000 is written as .1234.
  p.CreateTimeUTC = Time{1709618828, 123400000};
  p.CreatedBy = kCreatedBy;
  p.Index = 3;
  p.Name = "bash";
  p.ProcessID = 4242;
  p.Type = kProcessType;
  p.Status = "running";
  p.ModulePath = "/usr/bin/a<b>&c";
  // The second record is left at its defaults to show that empty fields are still written and that
  // a zero time becomes year 1.
  const ProcessList list{p, PerformanceProcess{}};
  EXPECT_EQ(
      performance::EncodeProcessList(list),
      R"([{"createTimeUTC":"2024-03-05T06:07:08.1234Z","createdBy":"/agent/plugin/zendrels",)"
      R"("index":3,"name":"bash","processID":4242,"type":"perfProcess","percentCPUUsage":0,)"
      R"("handleCount":0,"threadCount":0,"privateBytes":0,"userName":"","diskReadBytes":0,)"
      R"("diskWriteBytes":0,"netSendBytes":0,"netReceiveBytes":0,"workingSetBytes":0,)"
      R"("status":"running","modulePath":"/usr/bin/a\u003cb\u003e\u0026c"},)"
      R"({"createTimeUTC":"0001-01-01T00:00:00Z","createdBy":"","index":0,"name":"",)"
      R"("processID":0,"type":"","percentCPUUsage":0,"handleCount":0,"threadCount":0,)"
      R"("privateBytes":0,"userName":"","diskReadBytes":0,"diskWriteBytes":0,"netSendBytes":0,)"
      R"("netReceiveBytes":0,"workingSetBytes":0,"status":"","modulePath":""}])");
  // An empty list must be an empty array, so a receiver can always parse the body as a list.
  EXPECT_EQ(performance::EncodeProcessList({}), "[]");
}

TEST(FilterProcessesToMonitor, ExactNamesOnly) {
  const ProcessList table{Proc(1, "init"), Proc(10, "nginx"), Proc(11, "Nginx"), Proc(12, "nginx"),
                          Proc(20, "sshd")};
  // Two processes may share a name, and both are kept in table order. "Nginx" is left out because
  // case counts.
  EXPECT_EQ(Pids(FilterProcessesToMonitor(table, {"nginx"})), (std::vector<std::int32_t>{10, 12}));
  EXPECT_EQ(Pids(FilterProcessesToMonitor(table, {"nginx", "sshd", "absent"})),
            (std::vector<std::int32_t>{10, 12, 20}));
  EXPECT_TRUE(FilterProcessesToMonitor(table, {}).empty());
  // Neither another case nor a mere beginning of a name matches: "ssh" does not pick sshd. No
  // names at all means no processes, not all of them.
  EXPECT_TRUE(FilterProcessesToMonitor(table, {"NGINX", "ssh"}).empty());
}

TEST(ConvertProcessListToMap, LaterRecordOfAnIdWins) {
  const auto m = ConvertProcessListToMap({Proc(5, "a"), Proc(6, "b"), Proc(5, "c")});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(5).Name, "c");
}

TEST(DiffLastAndCurrentSnapshot, StartsStopsAndNothing) {
  // Given a time, path and index of its own, so the stop record can be told apart from one built
  // afresh.
  PerformanceProcess old = Proc(7, "nginx", 41);
  old.CreateTimeUTC = Time{1700000000, 0};
  old.ModulePath = "/usr/sbin/nginx";
  const ProcessList last{old, Proc(9, "nginx", 43)};

  // First cycle: everything watched is a start.
  EXPECT_EQ(Pids(DiffLastAndCurrentSnapshot({}, last)), (std::vector<std::int32_t>{7, 9}));
  // Nothing changed: nothing to report.
  EXPECT_TRUE(DiffLastAndCurrentSnapshot(last, last).empty());

  // 7 ended, 12 started: the stop comes first and carries the old record.
  const ProcessList current{Proc(12, "nginx", 2), Proc(9, "nginx", 1)};
  const ProcessList diff = DiffLastAndCurrentSnapshot(last, current);
  ASSERT_EQ(Pids(diff), (std::vector<std::int32_t>{7, 12}));
  EXPECT_EQ(diff[0].Status, "terminated");
  EXPECT_EQ(diff[0].Index, 41);
  EXPECT_EQ(diff[0].CreateTimeUTC, old.CreateTimeUTC);
  EXPECT_EQ(diff[0].ModulePath, "/usr/sbin/nginx");
  EXPECT_EQ(diff[1].Status, "running");
  // The stop record has to be a changed copy; marking the old entry in place would alter the
  // caller's list.
  EXPECT_EQ(last[0].Status, "running") << "the last snapshot itself is left alone";

  // Only the id decides: a new process under an old id is no change.
  EXPECT_TRUE(DiffLastAndCurrentSnapshot({Proc(9, "nginx")}, {Proc(9, "other")}).empty());
  // A status change of a known id is reported with the current record.
  PerformanceProcess ended = Proc(9, "nginx");
  ended.Status = "terminated";
  // The id is in both lists, so this is neither a start nor a stop; the differing status alone
  // brings it into the result.
  EXPECT_EQ(DiffLastAndCurrentSnapshot({Proc(9, "nginx")}, {ended}), (ProcessList{ended}));
}

// Cycles (1-based) in which a periodic full table goes out, polling every `poll` seconds.
std::vector<int> FullSnapshotCycles(std::int64_t period, std::int64_t poll, int cycles) {
  const std::int64_t start = 1'700'000'000;
  std::int64_t next = start + period;
  std::vector<int> out;
  for (int i = 1; i <= cycles; ++i) {
    if (FullSnapshotDue(period, start + i * poll, next)) out.push_back(i);
  }
  return out;
}

TEST(FullSnapshotDue, Schedule) {
  EXPECT_EQ(FullSnapshotCycles(30, 10, 9), (std::vector<int>{3, 6, 9}));
  // When polling is slower than the period, a cycle sends one table and no more, even though two
  // periods of 30 fit into one poll of 60.
  EXPECT_EQ(FullSnapshotCycles(30, 60, 4), (std::vector<int>{1, 2, 3, 4}));
  // Due times stay on multiples of the period: 25 is seen at second 30 (cycle 3), 50 at 50 (cycle
  // 5) and 75 at 80 (cycle 8). Counting anew from each hit would give 55 as the second due time
  // and so cycle 6.
  EXPECT_EQ(FullSnapshotCycles(25, 10, 8), (std::vector<int>{3, 5, 8}));
  // A period of zero or less turns the periodic table off.
  EXPECT_TRUE(FullSnapshotCycles(0, 10, 20).empty());
  EXPECT_TRUE(FullSnapshotCycles(-5, 10, 20).empty());
}

TEST(ProcTableReader, FixtureTree) {
  auto table = ProcTableReader(ZR_TESTDATA_DIR "/proc").ReadAll();
  ASSERT_TRUE(table.ok()) << ErrorText(table.err);
  auto entries = table.value;
  // Sorted because directory listings come in no promised order, while the expected rows are in
  // pid order.
  std::sort(entries.begin(), entries.end(),
            [](const ProcEntry& a, const ProcEntry& b) { return a.Pid < b.Pid; });
  struct Want {
    std::int32_t pid;
    const char* name;
    const char* exe;
  };
  // 77 has no status file (gone); 12abc, 4294967296 and self are no pids.
  const Want want[] = {{1, "init", "/usr/lib/systemd/systemd"},
                       {2, "kthreadd", ""},
                       {88, "", ""},
                       {345, "sp aced", "/opt/app/bin/sp aced"}};
  // Must stop the test on a mismatch, as the loop below indexes both lists by the same counter.
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Pid, want[i].pid);
    EXPECT_EQ(entries[i].Name, want[i].name) << want[i].pid;
    EXPECT_EQ(entries[i].ExePath, want[i].exe) << want[i].pid;
  }
}

TEST(ProcTableReader, RealProcFindsThisProcess) {
  if (zendrels::testing::UnderQemu()) {
    GTEST_SKIP() << "under qemu-user this process's /proc/PID/exe names qemu, and only "
                    "/proc/self/exe is translated";
  }
  auto table = ProcTableReader().ReadAll();
  ASSERT_TRUE(table.ok()) << ErrorText(table.err);
  char exe[PATH_MAX];
  // readlink writes no terminating zero, so the string is built further down from the returned
  // length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  std::string comm;
  // Compared with the kernel's own short name, not the program's file name, because the kernel
  // cuts that name to 15 characters.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const auto self = std::find_if(table.value.begin(), table.value.end(),
                                 [](const ProcEntry& e) { return e.Pid == ::getpid(); });
  ASSERT_NE(self, table.value.end());
  EXPECT_EQ(self->Name, comm);
  EXPECT_EQ(self->ExePath, std::string(exe, static_cast<std::size_t>(n)));
  EXPECT_GT(table.value.size(), 1u);
}

TEST(ProcTableReader, UnreadableRootIsTheError) {
  auto table = ProcTableReader("/nonexistent/proc").ReadAll();
  ASSERT_FALSE(table.ok());
  // The text holds the operation, the path and the system's reason, and a failed read must not
  // pass for an empty table.
  EXPECT_EQ(ErrorText(table.err), "open /nonexistent/proc: no such file or directory");
}

TEST(ProcTableReader, StatusNameAndPidParsing) {
  // Blanks and tabs around the value are trimmed and those inside it stay. The line is found by
  // its key, wherever it stands in the text.
  EXPECT_EQ(StatusName("Umask:\t0022\nName:\t\t a b \t\nState:\tS\n"), "a b");
  EXPECT_EQ(StatusName("Name:\tx"), "x");
  // The key must match up to its colon, so "Names:" is not taken for "Name:".
  EXPECT_EQ(StatusName("Names:\tx\nState:\tS\n"), "");
  EXPECT_EQ(StatusName(""), "");

  struct Case {
    const char* name;
    bool ok;
    std::int32_t pid;
  };
  // The limits are those of a signed 32-bit id: 2147483647 is accepted and one more is refused
  // instead of wrapping round to a negative number.
  const Case cases[] = {{"1", true, 1},           {"2147483647", true, 2147483647},
                        {"2147483648", false, 0}, {"99999999999", false, 0},
                        {"", false, 0},           {"-1", false, 0},
                        {"12abc", false, 0},      {"self", false, 0}};
  for (const auto& c : cases) {
    std::int32_t pid = 0;
    EXPECT_EQ(ParsePid(c.name, pid), c.ok) << c.name;
    // On a refusal just the return value counts; what is left in pid is not checked.
    if (c.ok) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

TEST(ProcDalImpl, FullSnapshotMakesRunningRecordsInReaderOrder) {
  zendrels::testing::LogCapture logs;
  ProcDalImpl dal = NewProcDalImpl(nullptr, config::Event{});
  dal.Host = zendrels::testing::FixtureMachine(ZR_TESTDATA_DIR "/proc", "");
  const Time before = Time::Now();
  auto list = dal.fullProcessSnapshot();
  ASSERT_TRUE(list.ok()) << ErrorText(list.err);
  auto table = ProcTableReader(dal.Host->procDir).ReadAll();
  ASSERT_EQ(list.value.size(), table.value.size());
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    const auto& p = list.value[i];
    EXPECT_EQ(p.Index, static_cast<std::int64_t>(i));
    EXPECT_EQ(p.ProcessID, table.value[i].Pid);
    EXPECT_EQ(p.Name, table.value[i].Name);
    EXPECT_EQ(p.ModulePath, table.value[i].ExePath);
    EXPECT_EQ(p.CreatedBy, "/agent/plugin/zendrels");
    EXPECT_EQ(p.Type, "perfProcess");
    EXPECT_EQ(p.Status, "running");
    EXPECT_GE(p.CreateTimeUTC, before);
  }

  dal.Host = zendrels::testing::FixtureMachine("/nonexistent/proc", "");
  EXPECT_FALSE(dal.fullProcessSnapshot().ok());
}

// The full snapshot is encoded while the table is read; its event must read exactly as the
// table's records encoded as a list (each record's own moment of reading aside).
TEST(ProcDalImpl, SnapshotEventIsTheTableEncodedAsAList) {
  zendrels::testing::LogCapture logs;
  const std::string empty = ::testing::TempDir() + "/zr-empty-proc";
  fs::create_directories(empty);
  const std::regex moment(R"("createTimeUTC":"[^"]*")");
  for (const std::string& root : {std::string(ZR_TESTDATA_DIR "/proc"), empty}) {
    SCOPED_TRACE(root);
    ProcDalImpl dal = NewProcDalImpl(nullptr, config::Event{});
    dal.Host = zendrels::testing::FixtureMachine(root, "");
    EventChannel ch(1);
    std::stop_source never;
    ASSERT_TRUE(dal.sendSnapshot(ch, "t", never.get_token()));
    auto got = ch.TryTake();
    ASSERT_TRUE(got.has_value());
    auto table = dal.fullProcessSnapshot();
    ASSERT_TRUE(table.ok());
    const std::string want = std::regex_replace(json::Marshal(table.value), moment, "");
    EXPECT_EQ(std::regex_replace(got->EventDataBytes, moment, ""), want);
  }
  fs::remove_all(empty);

  ProcDalImpl gone = NewProcDalImpl(nullptr, config::Event{});
  gone.Host = zendrels::testing::FixtureMachine("/nonexistent/proc", "");
  EventChannel ch(1);
  EXPECT_TRUE(gone.sendSnapshot(ch, "t", std::stop_token()));
  EXPECT_FALSE(ch.TryTake().has_value());
  EXPECT_TRUE(logs.Contains("Failed to get process with err:"));
}

// A /proc look-alike the test can change while the watcher reads it.
class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/zr-proc-XXXXXX";
    // On failure root_ stays empty, and the test checks for that before it uses the tree.
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
  }
  ~FakeProc() {
    // The overload with an error code is used because an exception must not leave a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }
  void Start(int pid, const std::string& name) {
    // The directory appears a moment before its status file. A reader that looks in between finds
    // a pid without a status and treats it as gone.
    fs::create_directories(root_ + "/" + std::to_string(pid));
    std::ofstream(root_ + "/" + std::to_string(pid) + "/status") << "Name:\t" << name << "\n";
  }
  void End(int pid) { fs::remove_all(root_ + "/" + std::to_string(pid)); }

 private:
  std::string root_;
};

// At INFO the poll makes records of the watched processes only; at DEBUG it reads and
// logs the whole table. The reports must not tell the two apart.
TEST(ListenProcessEvents, SnapshotThenStartAndStopReports) {
  for (const logger::LogLevel& level : {logger::LevelDebug(), logger::LevelInfo()}) {
    SCOPED_TRACE(level.name);
    zendrels::testing::LogCapture logs(level);
    FakeProc proc;
    ASSERT_FALSE(proc.Root().empty());
    proc.Start(100, "init");
    proc.Start(150, "other");
    proc.Start(200, "watched");

    config::Event event;
    event.Name = "perfProcess";
    event.Type = "process";
    event.SendSnapShotOnStartUp = true;
    event.API.PollingIntervalInSec = 1;
    event.API.AlertServices = {"watched", "watched"};
    auto run = [root = proc.Root()](WatchArgs& args) {
      ProcDalImpl dal = NewProcDalImpl(args.cfg, args.event);
      dal.Host = zendrels::testing::FixtureMachine(root, "", 20ms);
      dal.ListenProcessEvents(args);
    };
    zendrels::testing::WatcherRun watcher(run, event, "txn-1");

    // The start-up table: every process, unfiltered.
    auto full = watcher.Take();
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->EventType, "perfProcess");
    EXPECT_EQ(full->TxnID, "");
    json::Value body = Body(*full);
    ASSERT_TRUE(body.is_array()) << full->EventDataBytes;
    ASSERT_EQ(body.size(), 3u);
    json::Value watchedIndex;
    for (const auto& p : body) {
      if (p["processID"] == 200) watchedIndex = p["index"];
    }

    // The first cycle reports the watched process as started, with its place in the whole
    // table.
    auto started = watcher.Take();
    ASSERT_TRUE(started.has_value());
    body = Body(*started);
    ASSERT_EQ(body.size(), 1u) << started->EventDataBytes;
    EXPECT_EQ(body[0]["processID"], 200);
    EXPECT_EQ(body[0]["status"], "running");
    EXPECT_EQ(body[0]["index"], watchedIndex);

    proc.End(200);
    auto stopped = watcher.Take();
    ASSERT_TRUE(stopped.has_value());
    body = Body(*stopped);
    ASSERT_EQ(body.size(), 1u) << stopped->EventDataBytes;
    EXPECT_EQ(body[0]["processID"], 200);
    EXPECT_EQ(body[0]["status"], "terminated");
    EXPECT_EQ(body[0]["index"], watchedIndex);
    EXPECT_EQ(stopped->TxnID, "");

    EXPECT_TRUE(watcher.StopAndWaitEnd());
    EXPECT_EQ(logs.Count("Closing listener for ListenProcessEvents : {perfProcess"), 1u);
    const bool debug = level == logger::LevelDebug();
    EXPECT_EQ(logs.Contains("ListenProcessEvents called for  {perfProcess"), debug);
    EXPECT_EQ(logs.Contains("Main context closed. Evnt {perfProcess"), debug);
    EXPECT_EQ(logs.Contains("currentSnapshotState :: "), debug);
  }
}

// The periodic full table keeps the time of the machine's clock, the one its polls sleep
// on: polling every 10 seconds with a period of 30, it comes in the third and the sixth
// cycle of that clock, and in no other.
TEST(ListenProcessEvents, FullSnapshotComesWhenItsPeriodHasPassedOnTheMachinesClock) {
  zendrels::testing::LogCapture logs;
  auto clock = std::make_shared<zendrels::testing::FakeClock>();
  auto machine =
      std::make_shared<Machine>(*zendrels::testing::FixtureMachine(ZR_TESTDATA_DIR "/proc", ""));
  machine->clock = clock;
  config::Event event;
  event.Name = "perfProcess";
  event.API.PollingIntervalInSec = 10;
  event.API.SendFullSnapshotInSeconds = 30;
  zendrels::testing::WatcherRun watcher(&ListenProcessEvents, event, "txn-full", machine);

  const std::int64_t start = zendrels::testing::StartTime().unix_sec;
  for (const std::int64_t due : {start + 30, start + 60}) {
    SCOPED_TRACE(due - start);
    // Two cycles with nothing due: the watcher is back in its sleep, so it queued nothing
    // (a queued table would hold it in the put).
    clock->Allow(2);
    ASSERT_TRUE(clock->Idle());
    clock->Allow(1);
    auto full = watcher.Take();
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->EventType, "perfProcess");
    EXPECT_EQ(Body(*full).size(), 4u) << full->EventDataBytes;
    const std::string when = std::to_string(due);
    EXPECT_TRUE(logs.Contains("lastSnapshotTime.Unix() " + when + " currentTime.Unix() " + when +
                              " SendFullSnapshotInSeconds: 30"))
        << logs.Text();
  }
  EXPECT_TRUE(watcher.StopAndWaitEnd());
}

TEST(ListenProcessEvents, StopWhileNobodyTakesEndsTheWatcher) {
  zendrels::testing::LogCapture logs;
  config::Event event;
  event.Name = "perfProcess";
  event.SendSnapShotOnStartUp = true;  // its put waits for a taker that never comes
  zendrels::testing::WatcherRun watcher(&ListenProcessEvents, event, "txn-2");
  // The stop has to release a put that is still waiting, or the listener would hang at shutdown
  // whenever its receiver has gone first.
  EXPECT_TRUE(watcher.StopAndWaitEnd());
}

}  // namespace
}  // namespace zendrels::events::process
