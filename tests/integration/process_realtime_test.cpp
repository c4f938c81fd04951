// Process starts and ends as they happen, seen from the agent: short-lived processes of a
// watched name between two polls are each reported started and ended, once, also while
// the agent takes half a second over every event.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <vector>

#include "agent-sim/agentsim.h"
#include "integration/test_process.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRealtime, ShortProcessesBetweenPollsEachReportedOnce) {
  const std::string dir = MakeTempDir();
  auto P = [&](const std::string& n) { return dir + "/" + n; };
  // sleep under a name nothing else on the machine runs.
  const std::string name = "zrit" + std::to_string(::getpid() % 1000000);
  std::filesystem::copy_file("/bin/sleep", P(name));

  agentsim::Options opts;
  opts.pluginToAgentPath = P("p2a.sock");
  opts.loggerPath = P("logger.sock");
  // A slow agent: a reader that waited for each delivery before reading the next name
  // would find most of these processes gone.
  opts.delay = 500ms;
  auto sim = agentsim::AgentSim::Start(opts);
  ASSERT_TRUE(sim.ok()) << ErrorText(sim.err);

  std::ofstream(P("cfg.json")) << R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
      "reloadConfig": "/zendrels/config/refresh"}, "agentPath": {"data": "/zendrels/data"},
      "logLevel": "DEBUG", "processEventsRealtime": true, "events": [
      {"name": "perfProcess", "type": "process",
       "api": {"alertServices": [")" + name +
                                      R"("], "pollingIntervalInSec": 10}}]})";
  TestProcess plugin(
      {kPlugin, P("cfg.json"), P("plugin.log"), P("a2p.sock"), P("p2a.sock"), P("logger.sock")},
      dir);
  auto log = [&] { return ReadWhole(P("plugin.log")); };
  auto logHas = [&](const char* s) { return log().find(s) != std::string::npos; };
  ASSERT_TRUE(Eventually([&] {
    return logHas("listening to the process connector") || logHas("not available");
  })) << log();
  if (logHas("not available")) {
    plugin.Signal(SIGINT);
    plugin.Wait(5s);
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the process connector is not permitted here: " << log();
  }

  // 6 waves of 10 processes at once, each living 0.3 s: some 2 seconds in all, well inside
  // the first 10-second poll, and a dozen deliveries' worth at the agent's pace.
  const std::string path = P(name);
  std::set<int> pids;
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<pid_t> running;
    for (int i = 0; i < 10; ++i) {
      char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("0.3"), nullptr};
      pid_t pid = -1;
      ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
      running.push_back(pid);
      pids.insert(pid);
    }
    for (pid_t pid : running) {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }

  // pid -> (starts, stops) over every event so far.
  auto tally = [&] {
    std::map<int, std::pair<int, int>> t;
    for (const auto& ev : sim.value->Events()) {
      const auto body = nlohmann::json::parse(ev.taskBody, nullptr, false);
      if (!body.is_array()) continue;
      for (const auto& p : body) {
        auto& [starts, stops] = t[p.value("processID", 0)];
        (p.value("status", "") == "terminated" ? stops : starts) += 1;
      }
    }
    return t;
  };
  // A process may end before the plugin reads its name; those are counted in the debug log
  // (over every process on the machine, so the sum bounds ours from above).
  auto unread = [&] {
    static const std::regex line(R"(Process connector: (\d+) processes ended before)");
    const std::string text = log();
    int n = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      n += std::stoi((*it)[1].str());
    return n;
  };
  // Each of ours is reported started and ended exactly once, or counted as unread; nothing
  // else is reported. A name is read the moment the exec is heard of, and these processes
  // live 0.3 s: only a machine that starves the reader that long leaves any unread.
  int reported = 0;
  auto accounted = [&] {
    const auto t = tally();
    reported = 0;
    for (const auto& [pid, counts] : t) {
      if (!pids.contains(pid) || counts != std::make_pair(1, 1)) return false;
      ++reported;
    }
    return reported > 0 && static_cast<int>(pids.size()) - reported <= unread();
  };
  EXPECT_TRUE(Eventually(accounted, 30s)) << log();
  EXPECT_GE(reported * 4, static_cast<int>(pids.size()) * 3) << "reported " << reported;
  // The first poll reconciles against the same processes and must add nothing.
  EXPECT_TRUE(Eventually([&] { return logHas("Received event in default"); }, 30s)) << log();
  EXPECT_TRUE(accounted()) << "after the poll";

  plugin.Signal(SIGINT);
  EXPECT_EQ(plugin.Wait(5s), 0) << log();
  EXPECT_TRUE(logHas("Process connector closed:")) << log();
  sim.value->Stop();
  std::filesystem::remove_all(dir);
}

// A wave of processes started within the gathering window reaches the agent as one event
// of their starts, and their stops, which came while the window was open, as the next.
TEST(ProcessRealtime, ReportsWithinTheWindowGoOutAsOneEvent) {
  const std::string dir = MakeTempDir();
  auto P = [&](const std::string& n) { return dir + "/" + n; };
  const std::string name = "zriw" + std::to_string(::getpid() % 1000000);
  std::filesystem::copy_file("/bin/sleep", P(name));
  agentsim::Options opts;
  opts.pluginToAgentPath = P("p2a.sock");
  opts.loggerPath = P("logger.sock");
  auto sim = agentsim::AgentSim::Start(opts);
  ASSERT_TRUE(sim.ok()) << ErrorText(sim.err);
  // Far longer than ten spawns take, and the processes' 0.3 s.
  std::ofstream(P("cfg.json")) << R"({"pluginPath": {"shutdown": "/zendrels/shutdown",
      "reloadConfig": "/zendrels/config/refresh"}, "agentPath": {"data": "/zendrels/data"},
      "processEventsRealtime": true, "processEventsWindowMilSec": 1500, "events": [
      {"name": "perfProcess", "type": "process",
       "api": {"alertServices": [")" + name +
                                      R"("], "pollingIntervalInSec": 60}}]})";
  TestProcess plugin(
      {kPlugin, P("cfg.json"), P("plugin.log"), P("a2p.sock"), P("p2a.sock"), P("logger.sock")},
      dir);
  auto log = [&] { return ReadWhole(P("plugin.log")); };
  auto logHas = [&](const char* s) { return log().find(s) != std::string::npos; };
  ASSERT_TRUE(Eventually([&] {
    return logHas("listening to the process connector") || logHas("not available");
  })) << log();
  if (logHas("not available")) {
    plugin.Signal(SIGINT);
    plugin.Wait(5s);
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the process connector is not permitted here: " << log();
  }

  const std::string path = P(name);
  std::set<int> pids;
  std::vector<pid_t> running;
  for (int i = 0; i < 10; ++i) {
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("0.3"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    running.push_back(pid);
    pids.insert(pid);
  }
  for (pid_t pid : running) ::waitpid(pid, nullptr, 0);

  // Each event of ours as the set of its pids and whether they are stops.
  auto ours = [&] {
    std::vector<std::pair<std::set<int>, std::set<std::string>>> out;
    for (const auto& ev : sim.value->Events()) {
      const auto body = nlohmann::json::parse(ev.taskBody, nullptr, false);
      if (!body.is_array() || body.empty()) continue;
      std::set<int> ps;
      std::set<std::string> statuses;
      for (const auto& p : body) {
        ps.insert(p.value("processID", 0));
        statuses.insert(p.value("status", ""));
      }
      out.emplace_back(ps, statuses);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return ours().size() >= 2; }, 30s)) << log();
  const auto events = ours();
  ASSERT_EQ(events.size(), 2u) << log();
  EXPECT_EQ(events[0].first, pids);
  EXPECT_EQ(events[0].second, std::set<std::string>{"running"});
  EXPECT_EQ(events[1].first, pids);
  EXPECT_EQ(events[1].second, std::set<std::string>{"terminated"});

  plugin.Signal(SIGINT);
  EXPECT_EQ(plugin.Wait(5s), 0) << log();
  sim.value->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zendrels::testing
