// The plugin under faults and load: an agent socket that comes late (with and without an
// event spool), an agent that is slow or failing, a storm of reloads, a stop in the middle
// of a reload, and log rotation while the log is written fast.
//
// The event source is a process watcher on a copy of sleep under a name of this test's
// own, so that only the children this test starts are reported.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "common/base/unique_fd.h"
#include "host/spool/event_spool.h"
#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kGenerationStarted = "Config reloaded. new client context started";

std::size_t EntriesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

struct Footprint {
  std::size_t threads = 0;
  std::size_t fds = 0;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

// Threads and descriptors, leaving out what the process watcher holds open on /proc only
// while it scans: a look taken during a scan would otherwise set a level the process
// never comes back to.
Footprint FootprintOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Footprint f{EntriesIn(proc + "/task"), 0};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && !target.string().starts_with("/proc")) ++f.fds;
  }
  return f;
}

// One process report of an event body: which process, started or ended.
struct Report {
  int pid = 0;
  std::string status;
  auto operator<=>(const Report&) const = default;
};

std::vector<Report> ReportsOf(const std::vector<agentsim::ReceivedEvent>& events) {
  std::vector<Report> out;
  for (const auto& ev : events) {
    const auto body = nlohmann::json::parse(ev.taskBody, nullptr, false);
    if (!body.is_array()) continue;
    for (const auto& rec : body) {
      out.push_back({rec.value("processID", 0), rec.value("status", std::string())});
    }
  }
  return out;
}

std::size_t CountReports(const std::vector<Report>& reports, int pid, const std::string& status) {
  return static_cast<std::size_t>(std::count(reports.begin(), reports.end(), Report{pid, status}));
}

class FaultTest : public PluginFixture {
 protected:
  void SetUp() override {
    PluginFixture::SetUp();
    // At most 15 characters: the name the kernel keeps for a process.
    sleeper_ = "zrsleep-" + dir_.substr(dir_.size() - 6);
    fs::copy_file("/bin/sleep", P(sleeper_));
    fs::permissions(P(sleeper_), fs::perms::owner_all);
  }
  void TearDown() override {
    proc_.reset();
    children_.clear();
    sims_.clear();
    PluginFixture::TearDown();
  }

  // Agents of this test, one after another or side by side: each stays until the end.
  agentsim::AgentSim& StartSim(agentsim::Options opts) {
    auto sim = agentsim::AgentSim::Start(std::move(opts));
    EXPECT_TRUE(sim.ok()) << ErrorText(sim.err);
    sims_.push_back(std::move(sim.value));
    return *sims_.back();
  }
  agentsim::AgentSim& StartSim(int status = 200, std::chrono::milliseconds delay = 0ms) {
    agentsim::Options opts;
    opts.pluginToAgentPath = P("p2a.sock");
    opts.loggerPath = P("logger.sock");
    opts.status = status;
    opts.delay = delay;
    return StartSim(std::move(opts));
  }

  // A process watcher on this test's sleeper, polling every second. top, event and api
  // add members to the configuration, to the event and to its "api".
  std::string Config(const std::string& level = "DEBUG", const std::string& top = "",
                     const std::string& event = "", const std::string& api = "") const {
    return R"({"pluginPath": {"shutdown": "/zendrels/shutdown", "wmi": "/zendrels/wmi",
               "reloadConfig": "/zendrels/config/refresh"},
       "agentPath": {"data": "/zendrels/data"}, "logLevel": ")" +
           level + "\"" + top + R"(,
       "events": [{"name": "perfProcess", "type": "process", "pluginPaths": ["/perf"])" +
           event + R"(, "api": {"alertServices": [")" + sleeper_ +
           R"("], "pollingIntervalInSec": 1)" + api + "}}]}";
  }

  void StartPlugin(const std::string& cfg) { LaunchPlugin(cfg); }
  void StopPlugin() { PluginFixture::StopPlugin(15s); }

  pid_t StartChild() {
    children_.push_back(
        std::make_unique<TestProcess>(std::vector<std::string>{P(sleeper_), "300"}, dir_));
    EXPECT_TRUE(children_.back()->started());
    return children_.back()->pid();
  }

  std::string Control(const std::string& path) {
    auto reply = agentsim::SendControl(P("a2p.sock"), path, "", 20s);
    EXPECT_TRUE(reply.ok()) << ErrorText(reply.err);
    return reply.ok() ? reply.value.response.Body.value_or("") : "";
  }

  std::string sleeper_;
  std::vector<std::unique_ptr<agentsim::AgentSim>> sims_;
  std::vector<std::unique_ptr<TestProcess>> children_;
};

TEST_F(FaultTest, AgentSocketAppearingLateGetsOnlyLaterEvents) {
  // Only the logger socket is there at first.
  agentsim::Options early;
  early.pluginToAgentPath = P("not-yet.sock");
  early.loggerPath = P("logger.sock");
  agentsim::AgentSim& elsewhere = StartSim(early);
  StartPlugin(Config());

  const pid_t dropped = StartChild();
  ASSERT_TRUE(Eventually([&] {
    return LogCount("Error dialing to agentcore for event perfProcess. Err: ") >= 1;
  })) << Log();

  agentsim::Options late;
  late.pluginToAgentPath = P("p2a.sock");
  agentsim::AgentSim& agent = StartSim(late);
  const pid_t delivered = StartChild();
  ASSERT_TRUE(Eventually([&] {
    return CountReports(ReportsOf(agent.Events()), delivered, "running") == 1;
  })) << Log();
  StopPlugin();

  const auto reports = ReportsOf(agent.Events());
  EXPECT_EQ(CountReports(reports, dropped, "running"), 0u) << "a dropped event is not sent again";
  EXPECT_EQ(CountReports(reports, delivered, "running"), 1u);
  EXPECT_EQ(elsewhere.EventCount(), 0u);
  EXPECT_EQ(LogCount("spooled"), 0u) << "no spool unless configured";
}

// Where a report is among everything the agent received; npos when it is not there.
std::size_t PositionOf(const std::vector<Report>& reports, int pid, const std::string& status) {
  const auto it = std::find(reports.begin(), reports.end(), Report{pid, status});
  return it == reports.end() ? std::string::npos : static_cast<std::size_t>(it - reports.begin());
}

// The child's start and end each reach the agent once, start first.
::testing::AssertionResult StartAndEndOnceInOrder(const std::vector<Report>& reports, int pid) {
  if (CountReports(reports, pid, "running") != 1 || CountReports(reports, pid, "terminated") != 1) {
    return ::testing::AssertionFailure()
           << "running " << CountReports(reports, pid, "running") << "x, terminated "
           << CountReports(reports, pid, "terminated") << "x";
  }
  if (PositionOf(reports, pid, "running") > PositionOf(reports, pid, "terminated")) {
    return ::testing::AssertionFailure() << "the end arrived before the start";
  }
  return ::testing::AssertionSuccess();
}

class SpoolFaultTest : public FaultTest {
 protected:
  std::string SpoolConfig() const {
    return Config("DEBUG", R"(, "eventSpoolDir": ")" + P("spool") + "\"");
  }
  // A child that starts and ends while nothing listens on the agent's socket; both its
  // reports are spooled.
  pid_t SpooledChild() {
    const pid_t pid = StartChild();
    EXPECT_TRUE(Eventually([&] { return LogCount("spooled for later delivery (1 waiting)") == 1; }))
        << Log();
    children_.clear();
    EXPECT_TRUE(Eventually([&] { return LogCount("spooled for later delivery (2 waiting)") == 1; }))
        << Log();
    return pid;
  }
  // The plugin starts with the logger present but no agent listening, and spools a
  // child's two reports.
  pid_t SpooledWhileTheAgentIsAway() {
    agentsim::Options early;
    early.pluginToAgentPath = P("not-yet.sock");
    early.loggerPath = P("logger.sock");
    StartSim(early);
    StartPlugin(SpoolConfig());
    return SpooledChild();
  }
  agentsim::AgentSim& StartAgent() {
    agentsim::Options opts;
    opts.pluginToAgentPath = P("p2a.sock");
    return StartSim(std::move(opts));
  }
  bool Arrived(agentsim::AgentSim& agent, int pid) {
    return Eventually(
        [&] { return CountReports(ReportsOf(agent.Events()), pid, "terminated") >= 1; }, 35s);
  }
};

TEST_F(SpoolFaultTest, EventsWaitForALateAgentAcrossAReload) {
  const pid_t pid = SpooledWhileTheAgentIsAway();
  ASSERT_EQ(Control("/zendrels/config/refresh"), "RELOADED");

  agentsim::AgentSim& agent = StartAgent();
  ASSERT_TRUE(Arrived(agent, pid)) << Log();
  ASSERT_TRUE(Eventually([&] {
    return !fs::exists(P("spool/events.spool")) || fs::file_size(P("spool/events.spool")) == 16;
  }));
  // A child started once the agent is back goes straight through, behind the others.
  const pid_t live = StartChild();
  ASSERT_TRUE(Eventually(
      [&] { return CountReports(ReportsOf(agent.Events()), live, "running") == 1; }, 15s))
      << Log();
  StopPlugin();
  const auto reports = ReportsOf(agent.Events());
  EXPECT_TRUE(StartAndEndOnceInOrder(reports, pid));
  EXPECT_LT(PositionOf(reports, pid, "terminated"), PositionOf(reports, live, "running"));
  // The spooled events went out as the live one did (this watcher's request id is empty).
  const auto events = agent.Events();
  for (const auto& ev : events) {
    EXPECT_EQ(ev.target, "/zendrels/data");
    EXPECT_EQ(ev.resourcePaths, std::vector<std::string>{"/perf"});
    EXPECT_EQ(ev.requestId, events.back().requestId);
  }
}

TEST_F(SpoolFaultTest, SpooledEventsOutliveAStop) {
  const pid_t pid = SpooledWhileTheAgentIsAway();
  StopPlugin();
  ASSERT_GT(fs::file_size(P("spool/events.spool")), 16u);

  agentsim::AgentSim& agent = StartAgent();
  StartPlugin(SpoolConfig());
  ASSERT_TRUE(Arrived(agent, pid)) << Log();
  ASSERT_TRUE(Eventually([&] { return LogCount("Event spool holds 2 events from before") == 1; }))
      << Log();
  StopPlugin();
  EXPECT_TRUE(StartAndEndOnceInOrder(ReportsOf(agent.Events()), pid));
}

// A spool folder others may write to is refused with one ERROR naming it, its owner and
// its mode; the plugin runs on without a spool, delivering live.
TEST_F(SpoolFaultTest, FolderOthersCanWriteToIsRefusedAndThePluginRunsWithout) {
  ASSERT_TRUE(fs::create_directory(P("spool")));
  fs::permissions(P("spool"), fs::perms::all);
  agentsim::AgentSim& agent = StartSim();
  StartPlugin(SpoolConfig());
  const pid_t pid = StartChild();
  ASSERT_TRUE(
      Eventually([&] { return CountReports(ReportsOf(agent.Events()), pid, "running") == 1; }, 15s))
      << Log();
  StopPlugin();
  EXPECT_EQ(
      LogCount("Event spool unavailable, undeliverable events will be dropped: event "
               "spool folder " +
               P("spool") + " refused: owner uid " + std::to_string(::geteuid()) + ", mode 0777"),
      1u)
      << Log();
  EXPECT_FALSE(fs::exists(P("spool/events.spool")));
}

// A kill in the middle of an append: the start reports the torn record and delivers the
// events before it, byte for byte as they would have gone.
TEST_F(SpoolFaultTest, TornRecordAtStartIsDroppedAndTheRestDelivered) {
  std::uint64_t whole = 0;
  {
    auto s = spool::Spool::Open(P("spool"), 0, logger::Get(), "test");
    ASSERT_TRUE(s.ok()) << ErrorText(s.err);
    for (const char* txn : {"txn-1", "txn-2", "txn-3"}) {
      whole = fs::file_size(P("spool/events.spool"));
      ASSERT_EQ(s.value->Append(spool::Encode({"perfProcess",
                                               "/zendrels/data",
                                               std::string("[{\"n\":\"") + txn + "\"}]",
                                               "/broker",
                                               {"/perf", "/more"},
                                               txn})),
                nullptr);
    }
  }
  fs::resize_file(P("spool/events.spool"), whole + 11);

  agentsim::AgentSim& agent = StartSim();
  StartPlugin(SpoolConfig());
  ASSERT_TRUE(agent.WaitForEvents(2, 35s)) << Log();
  StopPlugin();
  EXPECT_EQ(LogCount("torn record"), 1u) << Log();
  const auto events = agent.Events();
  ASSERT_EQ(events.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string txn = "txn-" + std::to_string(i + 1);
    EXPECT_EQ(events[i].raw,
              "POST /zendrels/data HTTP/1.1\r\n"
              "Host: \r\n"
              "User-Agent: longRunningPlugin\r\n"
              "Content-Length: 0\r\n"
              "Talvex-Plugin-Broker-Path: /broker\r\n"
              "Talvex-Plugin-Persist-Data: false\r\n"
              "Talvex-Plugin-Resource-Path: /perf\r\n"
              "Talvex-Plugin-Resource-Path: /more\r\n"
              "Talvex-Plugin-Task-Body: [{\"n\":\"" +
                  txn +
                  "\"}]\r\n"
                  "X-Request-Id: " +
                  txn +
                  "\r\n"
                  "\r\n");
  }
}

// Each child's start and end reach the agent exactly once, and every event was answered
// (no delivery ended in a failure, none was repeated).
void ExpectEachReportedOnce(const std::vector<agentsim::ReceivedEvent>& events,
                            const std::vector<pid_t>& pids) {
  const auto reports = ReportsOf(events);
  for (pid_t pid : pids) {
    EXPECT_EQ(CountReports(reports, pid, "running"), 1u) << pid;
    EXPECT_EQ(CountReports(reports, pid, "terminated"), 1u) << pid;
  }
  EXPECT_EQ(reports.size(), 2 * pids.size()) << "nothing but this test's children";
}

class SlowOrFailingAgent : public FaultTest,
                           public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(SlowOrFailingAgent, EveryEventDeliveredOnceInOrder) {
  const auto [status, delayMs] = GetParam();
  agentsim::AgentSim& agent = StartSim(status, std::chrono::milliseconds(delayMs));
  StartPlugin(Config());

  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pids.push_back(StartChild());
    ASSERT_TRUE(Eventually(
        [&] { return CountReports(ReportsOf(agent.Events()), pids.back(), "running") == 1; }, 15s))
        << Log();
  }
  children_.clear();  // ends and reaps them all at once
  ASSERT_TRUE(Eventually(
      [&] {
        const auto reports = ReportsOf(agent.Events());
        return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
          return CountReports(reports, pid, "terminated") == 1;
        });
      },
      15s))
      << Log();
  // The last answer may still be on its way when the last event was read.
  const std::string answered =
      "Event perfProcess sent to agentCore. Recieved response " + std::to_string(status);
  ASSERT_TRUE(Eventually([&] { return LogCount(answered) == agent.EventCount(); })) << Log();
  StopPlugin();

  ExpectEachReportedOnce(agent.Events(), pids);
  EXPECT_EQ(LogCount(answered), agent.EventCount());
  EXPECT_EQ(LogCount("Recieved failure response"), 0u) << Log();
}

INSTANTIATE_TEST_SUITE_P(Agents, SlowOrFailingAgent,
                         ::testing::Values(std::pair{200, 1500}, std::pair{500, 0}),
                         [](const auto& info) {
                           return info.param.first == 500 ? std::string("Answers500")
                                                          : std::string("AnswersSlowly");
                         });

TEST_F(FaultTest, ReloadStormLeavesNoThreadOrDescriptorBehind) {
  agentsim::AgentSim& agent = StartSim();
  // The level to come back to is taken at rest: a whole generation started (the log says so
  // only after a reload) and nothing to deliver, since no sleeper runs and no table is sent.
  StartPlugin(Config());
  // Read up to the plugin's close, so that the reload's own connection is not counted.
  const std::string reloaded = Exchange(
      "POST /zendrels/config/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", false);
  ASSERT_TRUE(reloaded.ends_with("\r\n\r\nRELOADED")) << reloaded;
  ASSERT_TRUE(Eventually([&] { return LogCount(kGenerationStarted) == 1; })) << Log();
  const Footprint before = FootprintOf(proc_->pid());

  // From here on every generation sends the whole process table at its start, so events
  // flow all along the storm.
  std::ofstream(P("cfg.json")) << Config("DEBUG", "", R"(, "sendSnapShotOnStartUp": true)");
  StartChild();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Control("/zendrels/config/refresh"), "RELOADED") << "reload " << i;
  }
  EXPECT_TRUE(Eventually([&] { return LogCount(kGenerationStarted) == 101; }, 30s))
      << LogCount(kGenerationStarted);
  // The last generation's table may still be on its way when its start is logged.
  EXPECT_TRUE(agent.WaitForEvents(2, 30s)) << Log();
  EXPECT_TRUE(Eventually([&] { return FootprintOf(proc_->pid()) == before; }, 30s))
      << "threads " << before.threads << " -> " << FootprintOf(proc_->pid()).threads
      << ", descriptors " << before.fds << " -> " << FootprintOf(proc_->pid()).fds;
  StopPlugin();
  EXPECT_EQ(LogCount(kGenerationStarted), 101u);
}

TEST_F(FaultTest, InterruptDuringReloadExitsCleanly) {
  // A slow agent keeps deliveries in flight while the generation changes.
  StartSim(200, 300ms);
  StartPlugin(Config());
  StartChild();
  ASSERT_EQ(Control("/zendrels/config/refresh"), "RELOADED");
  // A second reload whose request is still being served when the signal comes.
  std::jthread reload(
      [&] { (void)agentsim::SendControl(P("a2p.sock"), "/zendrels/config/refresh", "", 20s); });
  ASSERT_TRUE(Eventually([&] { return LogCount("Received newConfig reload call") == 2; })) << Log();
  StopPlugin();
  EXPECT_FALSE(fs::exists(P("a2p.sock")));
}

TEST_F(FaultTest, ShutdownDuringReloadExitsCleanly) {
  StartSim(200, 300ms);
  StartPlugin(Config());
  StartChild();
  ASSERT_EQ(Control("/zendrels/config/refresh"), "RELOADED");
  EXPECT_EQ(Control("/zendrels/shutdown"), "STOP NOW");
  EXPECT_EQ(proc_->Wait(15s), 0) << Log();
}

// The name of a backup of plugin.log without the suffixes of its compression, or empty:
// a backup counts once whether plain, compressed or being compressed.
std::string BackupName(std::string name) {
  if (!name.starts_with("plugin-")) return {};
  for (std::string_view suffix : {".tmp", ".gz"}) {
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}

std::set<std::string> BackupsIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (auto name = BackupName(e.path().filename().string()); !name.empty()) out.insert(name);
  }
  return out;
}

// Follows the entries of a folder through inotify, so that every state the folder passes
// through is seen, however briefly it lasts.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.valid()) {
      ::inotify_add_watch(fd_.get(), dir.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    for (const auto& e : fs::directory_iterator(dir)) present_.insert(e.path().filename());
  }
  bool ok() const { return fd_.valid() && !overflowed_; }

  // Applies every change queued so far, calling seen(entries) after each one.
  void Drain(const std::function<void(const std::set<std::string>&)>& seen) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if (ev->len == 0) continue;
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) present_.insert(ev->name);
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) present_.erase(ev->name);
        seen(present_);
      }
    }
  }

 private:
  UniqueFd fd_;
  bool overflowed_ = false;
  std::set<std::string> present_;
};

TEST_F(FaultTest, LogRotationUnderLoadNeverKeepsMoreBackupsAndKeepsFilesWhole) {
  FolderWatch folder(dir_);
  ASSERT_TRUE(folder.ok());
  agentsim::AgentSim& agent = StartSim();
  StartPlugin(Config("TRACE", R"(, "maxLogFileSizeInMB": 1, "oldLogFileToKeep": 2)",
                     R"(, "sendSnapShotOnStartUp": true)", R"(, "sendFullSnapshotInSeconds": 1)"));
  ASSERT_TRUE(agent.WaitForLoggerConnections(1, 10s));

  // How many backups there ever were at once, and in all.
  std::size_t most = 0;
  std::set<std::string> all;
  auto follow = [&] {
    folder.Drain([&](const std::set<std::string>& entries) {
      std::set<std::string> now;
      for (const auto& e : entries) {
        if (auto name = BackupName(e); !name.empty()) now.insert(name);
      }
      most = std::max(most, now.size());
      all.insert(now.begin(), now.end());
    });
  };

  // Requests write log lines as fast as they are answered; reloads add the full table.
  const auto deadline = std::chrono::steady_clock::now() + 50s;
  while (all.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(Control("/zendrels/config/refresh"), "RELOADED");
    for (int i = 0; i < 20; ++i) Control("/zendrels/wmi");
    follow();
  }
  ASSERT_GE(all.size(), 4u) << "the log did not rotate often enough to tell";
  StopPlugin();
  follow();
  ASSERT_TRUE(folder.ok()) << "inotify lost events";
  EXPECT_LE(most, 2u) << "more backups than oldLogFileToKeep at one time";
  StopPlugin();

  // A stop abandons a compression under way: the backup is then left uncompressed, but a
  // .gz is always whole and no temporary file stays behind.
  std::vector<std::string> texts{Log()};
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("plugin-")) continue;
    ASSERT_FALSE(name.ends_with(".tmp")) << name;
    if (!name.ends_with(".gz")) {
      texts.push_back(ReadWhole(e.path().string()));
      continue;
    }
    EXPECT_EQ(std::system(("gzip -t '" + e.path().string() + "'").c_str()), 0) << name;
    const std::string plain = P("unpacked.txt");
    ASSERT_EQ(std::system(("gzip -dc '" + e.path().string() + "' > '" + plain + "'").c_str()), 0);
    texts.push_back(ReadWhole(plain));
  }
  EXPECT_EQ(BackupsIn(dir_).size(), 2u);

  // Every line is whole: it begins with its time stamp and ends with its line feed.
  const std::regex head(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )");
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      ASSERT_TRUE(std::regex_search(line, head)) << "torn line: " << line.substr(0, 200);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace zendrels::testing
