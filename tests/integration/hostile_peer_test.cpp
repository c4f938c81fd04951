// The plugin attacked as a local peer would, and driven against a busy agent: stalled and
// idle clients, bodies that are short or never come, malformed requests by the hundred,
// a descriptor limit, an agent whose listen queue is full, and an agent that answers late.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "integration/plugin_fixture.h"
#include "support/full_queue.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ConfigText(const std::string& extra = "") {
  return R"({"pluginPath": {"shutdown": "/zendrels/shutdown", "wmi": "/zendrels/wmi",
             "reloadConfig": "/zendrels/config/refresh"},
             "agentPath": {"data": "/zendrels/data"}, "logLevel": "DEBUG")" +
         extra + "}";
}

std::string Post(const std::string& path, const std::string& contentLength,
                 const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + contentLength + "\r\n\r\n" +
         body;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HostilePeerTest : public PluginFixture {
 protected:
  void StartPlugin(const std::string& cfg = ConfigText()) { LaunchPlugin(cfg); }

  // Each read waits beyond the plugin's 20 s for resolving an error's stack frames in a
  // helper process: under the thread sanitizer that forked helper now and then hangs on the
  // sanitizer's allocator lock, which another thread held at the fork, until the 20 s run
  // out (the answer then comes with unresolved frames, and the next error tries again).
  std::string Exchange(const std::string& bytes, bool closeWrite) {
    return PluginFixture::Exchange(bytes, closeWrite, 30s);
  }
};

TEST_F(HostilePeerTest, StalledAndIdleClientsHoldNothingUp) {
  StartSim();
  StartPlugin();
  // An answer far larger than a socket buffer, if the path were echoed whole, to a client
  // that never reads it; and fifty clients that say nothing at all.
  const std::string longPath = "/" + std::string(100'000, 'p');
  auto stalled = Connect();
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(stalled->WriteAll(Post(longPath, "0", ""), 5s));
  std::vector<std::unique_ptr<pipes::Conn>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(Connect());

  auto reply = agentsim::SendControl(P("a2p.sock"), "/zendrels/wmi", "select 1", 10s);
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_EQ(reply.value.response.Status, 200);

  // The unknown path comes back cut short.
  const std::string missing = Exchange(Post(longPath, "0", ""), true);
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing.substr(0, 200);
  EXPECT_LT(missing.size(), 4096u);
  EXPECT_NE(missing.find("Talvex-Plugin-Error-Code: no route for path \"/ppp"), std::string::npos);
  EXPECT_NE(missing.find("...\""), std::string::npos);

  // The held connections do not keep the process from stopping.
  StopPlugin(10s);
}

TEST_F(HostilePeerTest, RoutesDecideFromTheHeadAndOnlyWmiReadsTheBody) {
  StartSim();
  StartPlugin();
  struct Case {
    std::string name;
    std::string request;
    bool closeWrite;
    std::string status;  // start of the answer
    std::string body;    // end of the answer
  };
  const std::vector<Case> cases = {
      {"reload, body shorter than announced", Post("/zendrels/config/refresh", "10", "12345"), true,
       "HTTP/1.1 200 OK\r\n", "\r\n\r\nRELOADED"},
      {"reload, announced body never sent", Post("/zendrels/config/refresh", "10", ""), false,
       "HTTP/1.1 200 OK\r\n", "\r\n\r\nRELOADED"},
      {"reload, body beyond the limit", Post("/zendrels/config/refresh", "999999999999", ""), false,
       "HTTP/1.1 200 OK\r\n", "\r\n\r\nRELOADED"},
      {"wmi, body shorter than announced", Post("/zendrels/wmi", "10", "12345"), true,
       "HTTP/1.1 500 Internal Server Error\r\n", "\r\n\r\nrqst not read"},
      {"wmi, body beyond the limit", Post("/zendrels/wmi", "999999999999", ""), false,
       "HTTP/1.1 500 Internal Server Error\r\n", "\r\n\r\nrqst not read"},
      {"wmi, whole body", Post("/zendrels/wmi", "5", "12345"), false, "HTTP/1.1 200 OK\r\n",
       "Talvex-Plugin-Broker-Path: /wmi\r\nTalvex-Plugin-Persist-Data: false\r\nX-Request-Id: "
       "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(c.request, c.closeWrite);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with(c.body)) << answer;
  }
  const std::string failed = Exchange(Post("/zendrels/wmi", "10", "12345"), true);
  EXPECT_NE(failed.find("Talvex-Plugin-Broker-Path: /errors\r\n"), std::string::npos) << failed;
  EXPECT_TRUE(LogHas("Failed to read AC request on path /zendrels/wmi. Err : unexpected EOF"))
      << Log();
  EXPECT_TRUE(
      LogHas("Failed to read AC request on path /zendrels/wmi. Err : http: request body "
             "exceeds the limit of 16777216 bytes"))
      << Log();
  StopPlugin(10s);
}

TEST_F(HostilePeerTest, ErrorAnswersKeepMemoryBoundedAndShowFrames) {
  StartSim();
  StartPlugin();
  const std::string bad = "this is not http\r\n\r\n";
  // One answer first: what the process needs for any answer is not what is measured.
  EXPECT_NE(Exchange(Post("/zendrels/wmi", "0", ""), true).find("200 OK"), std::string::npos);
  const long before = RssKiB(proc_->pid());
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    answer = Exchange(bad, true);
    ASSERT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
  }
  const long after = RssKiB(proc_->pid());
  // The frames still name function, file and line.
  EXPECT_TRUE(std::regex_search(
      answer, std::regex(R"(\t\t[^\n]*handleRequest[^\n]*\n\t[^\n]*server\.cpp:\d+\n)")))
      << answer;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer run-times keep freed memory; RSS " << before << " -> " << after
               << " KiB";
#else
  EXPECT_LE(after - before, 8 * 1024) << "RSS " << before << " -> " << after << " KiB";
#endif
}

TEST_F(HostilePeerTest, AcceptFailuresBackOffAndAreReportedOncePerSecond) {
#if defined(__SANITIZE_ADDRESS__)
  // The type checker built in beside the address sanitizer needs a pipe to read an
  // object's type; with no descriptor left it takes every such check for a bad type and
  // ends the process. That says nothing about the plugin, so this run is left to the
  // other builds.
  GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own";
#endif
  StartSim();
  StartPlugin();
  ASSERT_TRUE(Eventually([&] { return LogHas("Received event inside loop"); })) << Log();
  // No descriptor left: every accept fails while a connection waits.
  rlimit old{};
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit none = old;
  // Descriptors already open stay usable; a new one would need a number below 3, where
  // the standard streams are. (A limit below 2 would fail the wait for a connection.)
  none.rlim_cur = 3;
  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  auto waiting = Connect();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(waiting->WriteAll(Post("/zendrels/wmi", "0", ""), 5s));

  // The second report counts what the first left out; with a pause that doubles up to a
  // second between tries, a second holds a handful of them, not millions.
  const std::regex repeated(
      R"(Error while accepting request from AC [^\n]*: Too many open files: \((\d+) more since the last report\))");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(Eventually([&] {
    log = Log();
    return std::regex_search(log, m, repeated);
  })) << Log();
  EXPECT_LE(std::stoi(m[1].str()), 10) << m[0];

  ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  std::string answer;
  char buf[4096];
  for (;;) {
    auto got = waiting->Read(buf, sizeof buf, 10s);
    if (!got.ok() || got.value == 0) break;
    answer.append(buf, got.value);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "served once descriptors are back";
  StopPlugin(10s);
}

TEST_F(HostilePeerTest, EventWaitsForRoomInTheAgentsQueue) {
  agentsim::Options opts;
  opts.pluginToAgentPath = P("unused.sock");  // the logger socket only
  StartSim(opts);
  FullQueue agent(P("p2a.sock"));
  fs::create_directory(P("watched"));
  StartPlugin(
      ConfigText(R"(, "filesystemColdstartDelaySec": 0, "filesystemPluginAPIpath": "/zendrels/fso",
      "events": [{"name": "w", "type": "filesystem", "sendSnapShotOnStartUp": true,
                  "api": {"path": ")" +
                 P("watched") + R"(/"}}])"));
  ASSERT_TRUE(Eventually([&] { return LogHas("Sending coldstart fso"); })) << Log();
  // The queue stays full for a while: the event waits instead of being dropped.
  EXPECT_FALSE(
      Eventually([&] { return LogHas("Error dialing") || LogHas("failure response"); }, 3s))
      << Log();

  UniqueFd filler = agent.Accept();  // room for the waiting connect
  ASSERT_TRUE(filler.valid());
  UniqueFd accepted = agent.Accept();
  ASSERT_TRUE(accepted.valid());
  auto conn = std::make_unique<pipes::Conn>(std::move(accepted));
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto got = conn->Read(buf, sizeof buf, 10s);
    ASSERT_TRUE(got.ok() && got.value > 0) << req;
    req.append(buf, got.value);
  }
  EXPECT_NE(req.find("Talvex-Plugin-Resource-Path: /zendrels/fso\r\n"), std::string::npos) << req;
  ASSERT_FALSE(conn->WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 5s));
  EXPECT_TRUE(Eventually([&] {
    return LogHas("Event filesystem sent to agentCore. Recieved response 200");
  })) << Log();
  EXPECT_FALSE(LogHas("not connected")) << Log();

  // A stop does not wait out the connect budget of a delivery stuck on a full queue.
  StopPlugin(10s);
}

TEST_F(HostilePeerTest, ColdStartsDueTogetherDoNotWaitForEachOther) {
  agentsim::Options opts;
  opts.delay = 5s;
  StartSim(opts);
  fs::create_directory(P("watched"));
  StartPlugin(
      ConfigText(R"(, "registryColdstartDelaySec": 1, "registryPluginAPIpath": "/zendrels/registry",
      "filesystemColdstartDelaySec": 1, "filesystemPluginAPIpath": "/zendrels/fso",
      "events": [{"name": "r", "type": "registry", "sendSnapShotOnStartUp": true, "api": {"path": "HKEY_USERS"}},
                 {"name": "w", "type": "filesystem", "sendSnapShotOnStartUp": true,
                  "api": {"path": ")" +
                 P("watched") + R"(/"}}])"));
  ASSERT_TRUE(sim_->WaitForEvents(2, 20s)) << Log();
  const auto events = sim_->Events();
  const auto apart = events[1].received.ToTimePoint() - events[0].received.ToTimePoint();
  // Waiting for each other, they would be the agent's 5 s apart.
  EXPECT_LT(apart, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(apart).count()
                       << " ms";
  StopPlugin(10s);
}

}  // namespace
}  // namespace zendrels::testing
