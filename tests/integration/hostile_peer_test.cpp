// The plugin attacked as a local peer would, and driven against a busy agent: stalled and
// idle clients by the hundred, a peer of another user, bodies that are short or never
// come, malformed requests by the hundred, a descriptor limit, an agent whose listen queue
// is full, and an agent that answers late.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "integration/plugin_fixture.h"
#include "support/full_queue.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string HostileConfig(const std::string& extra = "") {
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

// A frame of the request server, its file named from the source folder.
const std::regex kServerFrame(
    R"(\t\t[^\n]*handleRequest[^\n]*\n\tsrc/host/server/server\.cpp:\d+\n)");

class HostilePeerTest : public PluginFixture {
 protected:
  void StartPlugin(const std::string& cfg = HostileConfig()) { LaunchPlugin(cfg); }

  std::string Exchange(const std::string& bytes, bool closeWrite) {
    return PluginFixture::Exchange(bytes, closeWrite);
  }

  // Connections that take a place each: ones that sent part of a request head, ones that
  // sent a WMI head and never its body, and with idleToo silent ones too (those the short
  // budget for a first byte ends).
  std::vector<std::unique_ptr<pipes::Conn>> Squatters(int n, bool idleToo) {
    const std::string kinds[] = {"POST /zendrels/wmi HTTP/1.1\r\n",
                                 Post("/zendrels/wmi", "100", ""), ""};
    std::vector<std::unique_ptr<pipes::Conn>> held;
    for (int i = 0; i < n; ++i) {
      auto conn = Connect();
      if (!conn) break;
      const std::string& sent = kinds[i % (idleToo ? 3 : 2)];
      if (!sent.empty()) {
        EXPECT_FALSE(conn->WriteAll(sent, 5s));
      }
      held.push_back(std::move(conn));
    }
    return held;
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
  EXPECT_TRUE(Eventually([&] {
    return LogHas("Failed to read AC request on path /zendrels/wmi. Err : unexpected EOF");
  })) << Log();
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
  EXPECT_TRUE(std::regex_search(answer, kServerFrame)) << answer;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer run-times keep freed memory; RSS " << before << " -> " << after
               << " KiB";
#else
  EXPECT_LE(after - before, 8 * 1024) << "RSS " << before << " -> " << after << " KiB";
#endif
}

// Error answers while events flow, over fresh starts (the first answer of a process
// resolves its frames in a helper; later ones find them cached), from two clients at once.
TEST_F(HostilePeerTest, ErrorAnswersStayQuickWhileEventsFlow) {
  StartSim();
  fs::create_directory(P("watched"));
  const std::string cfg = HostileConfig(
      R"(, "filesystemWatchEnabled": true, "filesystemPollingIntervalMilSec": 0,
      "filesystemColdstartDelaySec": 0, "filesystemPluginAPIpath": "/zendrels/fso",
      "events": [{"name": "w", "type": "filesystem", "api": {"path": ")" +
      P("watched") + R"(/"}}])");
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      std::ofstream(P("watched/f" + std::to_string(i % 50))) << i;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, 20ms, [] { return false; });
    }
  });

  constexpr int kStarts = 3;
  constexpr int kPerClient = 50;
  auto slowest = std::chrono::steady_clock::duration::zero();
  std::size_t eventsBefore = 0;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    StartPlugin(cfg);
    ASSERT_TRUE(Eventually([&] { return sim_->Events().size() > eventsBefore; }, 20s)) << Log();
    std::vector<std::chrono::steady_clock::duration> took[2];
    std::string last[2];
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
          for (int i = 0; i < kPerClient; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            last[c] = Exchange("this is not http\r\n\r\n", true);
            took[c].push_back(std::chrono::steady_clock::now() - t0);
            if (last[c].rfind("HTTP/1.1 500 Internal Server Error\r\n", 0) != 0) return;
          }
        });
      }
    }
    for (int c = 0; c < 2; ++c) {
      ASSERT_EQ(took[c].size(), static_cast<std::size_t>(kPerClient)) << last[c];
      // The frames still name function, file and line.
      EXPECT_TRUE(std::regex_search(last[c], kServerFrame)) << last[c];
      slowest = std::max(slowest, *std::max_element(took[c].begin(), took[c].end()));
    }
    const std::size_t events = sim_->Events().size();
    EXPECT_GT(events, eventsBefore) << "events flowed meanwhile";
    eventsBefore = events;
    StopPlugin(10s);
  }
  // Typically well under a second (docs/performance.md); the bound leaves room for a
  // loaded machine, on which the helper's tenth of a second of work can take seconds to get
  // its turn. Without a bound of its own per helper, a stuck one held every answer 20 s.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  EXPECT_LT(slowest, 6s) << ms << " ms";
  std::cout << "slowest of " << kStarts * 2 * kPerClient << " error answers: " << ms << " ms\n";
}

// Idle connections, and connections that never finish their request head, by the hundred:
// a control request still gets its turn at once, since the connection waiting longest for
// its head gives its place up to each new one.
TEST_F(HostilePeerTest, HundredsOfIdleConnectionsDoNotHoldUpShutdown) {
  StartSim();
  StartPlugin();
  const auto began = std::chrono::steady_clock::now();
  auto held = Squatters(250, true);
  ASSERT_EQ(held.size(), 250u);

  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer = Exchange(Post("/zendrels/shutdown", "0", ""), false);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nSTOP NOW")) << answer;
  // The answer waits out the route's own 2 s grace for the watchers; without room made,
  // it would wait for the 30 s read budget of whole rounds of squatters.
  EXPECT_LT(took, 2s + 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  EXPECT_EQ(proc_->Wait(10s), 0) << Log();
  std::cout << "shutdown answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms (2000 ms of it the route's grace)\n";
  // Reported once a second at most, with a count.
  const std::regex made(R"(all 64 connection places taken: closed (\d+) connection)");
  const std::string log = Log();
  std::size_t lines = 0;
  int closed = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), made); it != std::sregex_iterator();
       ++it) {
    ++lines;
    closed += std::stoi((*it)[1].str());
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1) << log;
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 250 - 64 + 1);
}

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A burst of large WMI bodies, many at once: each body is held once while it is read and
// answered, so the peak stays under what the request limits allow for the connections in
// flight, and the memory goes back once the burst is over.
TEST_F(HostilePeerTest, MemoryGoesBackAfterABurstOfLargeWmiBodies) {
  StartSim();
  StartPlugin();
  EXPECT_NE(Exchange(Post("/zendrels/wmi", "0", ""), true).find("200 OK"), std::string::npos);
  const long idle = RssKiB(proc_->pid());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers map and shadow every large block anew: on two cores 32 bodies at once
  // take longer than the server's read budget. Fewer still cross the same read path;
  // the memory figures are checked in the plain build only.
  constexpr int kAtOnce = 8;
  constexpr int kBodies = 16;
#else
  constexpr int kAtOnce = 32;
  constexpr int kBodies = 64;
#endif
  const std::string body((16 << 20) - 4096, 'w');
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kAtOnce; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < kBodies; i += kAtOnce) {
          auto reply = agentsim::SendControl(P("a2p.sock"), "/zendrels/wmi", body, 60s);
          if (reply.ok() && reply.value.response.Status == 200) ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kBodies) << Log();
  const long peak = StatusKiB(proc_->pid(), "VmHWM");
  // Every connection in flight may hold a whole head and a whole body, and no more.
  const long bound = idle + kAtOnce * ((16 << 10) + (1 << 10));
  const auto burstEnd = std::chrono::steady_clock::now();
  long after = RssKiB(proc_->pid());
  [[maybe_unused]] const bool back = Eventually(
      [&] {
        after = RssKiB(proc_->pid());
        return after <= 2 * idle;
      },
      10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - burstEnd);
  std::cout << kBodies << " WMI bodies of 16 MiB, " << kAtOnce << " at once: idle RSS " << idle
            << " KiB, peak " << peak << " KiB (bound " << bound << " KiB), " << after << " KiB "
            << took.count() << " ms after the burst\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer run-times keep freed memory";
#else
  EXPECT_LE(peak, bound);
  EXPECT_TRUE(back) << "RSS " << after << " KiB, idle " << idle << " KiB";
#endif
  StopPlugin(10s);
}

// A flood of connections that say nothing, or only part of a head, with reloads among
// them: room is made from the flood, never from a reload whose request already waits whole
// in the socket, so (nearly) every control request is answered, and quickly.
TEST_F(HostilePeerTest, ControlRequestsAmongAConnectionFloodAreAnswered) {
  StartSim();
  StartPlugin();
  // A sanitizer build accepts several times slower, by how much depends on the machine's
  // cores and load: a flood at any fixed rate would only measure its listen queue. There
  // the flooder keeps its connections at a fixed number instead, a new one for each that
  // the plugin closed, so the queue a request waits in is as long as that number whatever
  // the pace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFlooders = 1;
  constexpr bool kSelfPaced = true;
  constexpr auto kAnswerBudget = 15s;
#else
  constexpr int kFlooders = 4;
  constexpr bool kSelfPaced = false;
  constexpr auto kAnswerBudget = 5s;
#endif
  std::atomic<bool> flooding{true};
  std::atomic<long> floodConnects{0};
  std::vector<std::jthread> flood;
  for (int t = 0; t < kFlooders; ++t) {
    flood.emplace_back([&, t] {
      // The flooders hold their newest connections open a while, so every place is taken.
      std::deque<UniqueFd> held;
      const auto floodEnd = std::chrono::steady_clock::now() + 60s;  // bounds a stuck run
      constexpr std::size_t kHeld = 160 / kFlooders;                 // more than the 64 places
      for (long made = 0; flooding && std::chrono::steady_clock::now() < floodEnd;) {
        if (kSelfPaced && held.size() >= kHeld) {
          // Waits for the plugin to close one (to make room, or at the first-byte budget).
          std::vector<pollfd> ends;
          for (const UniqueFd& h : held) ends.push_back({h.get(), POLLIN, 0});
          if (::poll(ends.data(), ends.size(), 100) > 0) {
            std::deque<UniqueFd> open;
            for (std::size_t k = 0; k < ends.size(); ++k) {
              if (ends[k].revents == 0) open.push_back(std::move(held[k]));
            }
            held = std::move(open);
          }
          continue;
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = P("a2p.sock");
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
        ++floodConnects;
        if ((made++ + t) % 2 == 1) {
          constexpr std::string_view part = "POST /zendrels/wmi HTTP/1.1\r\nHost: x\r\n";
          [[maybe_unused]] auto n = ::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL);
        }
        held.push_back(std::move(fd));
        if (!kSelfPaced && held.size() > kHeld) held.pop_front();
      }
    });
  }
  // Until the flood has filled every place.
  ASSERT_TRUE(Eventually([&] { return floodConnects.load() > 500; }, 10s));

  // Reloads (each restarts the watchers) and WMI queries, as the agent sends them, from
  // a few senders at once so that the run stays short.
  constexpr int kSenders = 4;
  constexpr int kRequests = 100;
  std::mutex mu;
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  std::vector<std::string> failures;
  const auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < kRequests; i += kSenders) {
          const bool reload = i % 4 == 0;
          const auto t0 = std::chrono::steady_clock::now();
          auto reply = agentsim::SendControl(P("a2p.sock"),
                                             reload ? "/zendrels/config/refresh" : "/zendrels/wmi",
                                             "select 1", kAnswerBudget);
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - t0);
          std::lock_guard lock(mu);
          if (reply.ok() && reply.value.response.Status == 200 &&
              (!reload || reply.value.response.Body == "RELOADED")) {
            ++answered;
            slowest = std::max(slowest, took);
          } else if (failures.size() < 5) {
            failures.push_back(reply.ok() ? reply.value.raw.substr(0, 200) : ErrorText(reply.err));
          }
        }
      });
    }
  }
  const auto floodFor = std::chrono::steady_clock::now() - began;
  const long connects = floodConnects.load();
  flooding = false;
  flood.clear();

  std::string why;
  for (const auto& f : failures) why += f + "\n";
  EXPECT_GE(answered, kRequests * 99 / 100) << why;
  // What a request waits for is mostly its turn in the listen queue behind the flood, so
  // the bound is the accept loop's pace. A sanitizer build runs it several times slower, by
  // how much depends on the machine's cores and load: there each answer is held to the
  // answer budget above, the second to the plain build.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(slowest, 1s);
#endif
  std::cout << answered << " of " << kRequests << " control requests answered, slowest "
            << slowest.count() << " ms, among " << connects << " flood connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(floodFor).count() << " ms\n";
  StopPlugin(10s);
}

// A connection that has sent nothing is closed after the first-byte budget, unanswered.
TEST_F(HostilePeerTest, SilentConnectionIsClosedAfterTheFirstByteBudget) {
  StartSim();
  StartPlugin();
  auto silent = Connect();
  ASSERT_TRUE(silent);
  const auto t0 = std::chrono::steady_clock::now();
  char buf[64];
  auto got = silent->Read(buf, sizeof buf, 20s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got.ok()) << ErrorText(got.err);
  EXPECT_EQ(got.value, 0u) << "closed without an answer";
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s) << "well before the 30 s budget of a whole request";
  EXPECT_TRUE(Eventually([&] { return LogHas("nothing received within 5 s, closing connection"); }))
      << Log();
  StopPlugin(10s);
}

// Connects to path as the user "nobody" from a child process and sends request: 0 when
// the plugin closed the connection without a byte of answer, 1 when it answered, 2 when it kept it
// open for `wait`, 3 when the connection could not be made.
int ConnectAsNobody(const std::string& path, const std::string& request,
                    std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a process with threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // The refusal may come before the request is written: no SIGPIPE for that.
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) ::_exit(2);
    char c;
    // Closed with our request unread, the end may come as a reset: no answer either way.
    ::_exit(::read(fd, &c, 1) > 0 ? 1 : 0);
  }
  int status = 0;
  pid_t r = -1;
  if (pid > 0) {
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
  }
  if (r != pid) return -1;
  // A signal shows as 128 + its number, as a shell gives it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(HostilePeerTest, PeerOfAnotherUserIsRefusedAtOnceWhileAllPlacesAreTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  StartSim();
  StartPlugin(HostileConfig(R"(, "EnableSecDescOnNamedPipe": true)"));
  // Past the socket's own mode, so that the peer check is what turns the other user away.
  fs::permissions(dir_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(P("a2p.sock"), fs::perms::all, fs::perm_options::add);
  auto held = Squatters(64, false);
  ASSERT_EQ(held.size(), 64u);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectAsNobody(P("a2p.sock"), Post("/zendrels/wmi", "0", ""), 10s), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_TRUE(Eventually([&] { return LogHas("rejected connection from uid 65534"); })) << Log();
  EXPECT_FALSE(LogHas("connection places taken")) << "the refused peer took no place";

  // The plugin's own user still gets in, in place of a squatter.
  EXPECT_NE(Exchange(Post("/zendrels/wmi", "0", ""), true).find("200 OK"), std::string::npos);
  // The accept loop says so after the new connection's task has started, which may answer
  // first.
  EXPECT_TRUE(Eventually([&] {
    return LogHas("all 64 connection places taken: closed 1 connection");
  })) << Log();
  StopPlugin(10s);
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
  StartPlugin(HostileConfig(
      R"(, "filesystemColdstartDelaySec": 0, "filesystemPluginAPIpath": "/zendrels/fso",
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
  StartPlugin(HostileConfig(
      R"(, "registryColdstartDelaySec": 1, "registryPluginAPIpath": "/zendrels/registry",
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
