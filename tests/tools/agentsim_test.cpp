// The agent simulator as the plugin and the tests meet it: what it records, how it
// answers, and the control-request client.

#include "agent-sim/agentsim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace zendrels::agentsim {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs a real simulator on sockets in a private folder, so tests talk to it the way a plugin does.
class AgentSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr-agentsim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // P builds its paths from dir_, so this has to precede the socket options below.
    dir_ = tmpl;
    Options opts;
    opts.pluginToAgentPath = P("p2a.sock");
    opts.loggerPath = P("logger.sock");
    auto sim = AgentSim::Start(opts);
    ASSERT_TRUE(sim.ok()) << ErrorText(sim.err);
    sim_ = std::move(sim.value);
  }
  void TearDown() override {
    // Destroying the simulator stops its threads and closes its sockets before their folder is
    // deleted.
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // Returns a value, so it cannot use the ASSERT macros, which return void. A failed dial is
  // reported here and callers still have to test the pointer.
  std::unique_ptr<pipes::Conn> Dial() {
    auto conn = pipes::DialPipe(P("p2a.sock"), 5s);
    EXPECT_TRUE(conn.ok()) << ErrorText(conn.err);
    return std::move(conn.value);
  }

  // One event delivery as the plugin makes it.
  Result<protocol::Response> Post(const std::string& body,
                                  std::chrono::milliseconds readTimeout = 10s) {
    // The connection lives only as long as this call, so each Post uses a new one.
    auto conn = Dial();
    if (!conn) return Err(MakeError("no connection"));
    return protocol::sendRequest("/zendrels/data", body, *conn, "", {}, "txn", readTimeout);
  }

  std::string dir_;
  std::unique_ptr<AgentSim> sim_;
};

// Follows one delivery through the simulator and compares each recorded field with what was sent.
TEST_F(AgentSimTest, RecordsAnEventAsThePluginSendsIt) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto resp = protocol::sendRequest("/zendrels/data", R"([{"root":"HKEY_USERS"}])", *conn,
                                    "/broker", {"/registry/coldstart", "/second"}, "txn-1", 10s);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err);
  EXPECT_EQ(resp.value.Status, 200);
  EXPECT_EQ(resp.value.Body, "OK");
  EXPECT_EQ(resp.value.TransactionID, "txn-1");

  // The count and the list are guarded by one lock and updated together, so after this wait
  // Events() is sure to hold the entry.
  ASSERT_TRUE(sim_->WaitForEvents(1, 5s));
  const auto events = sim_->Events();
  ASSERT_EQ(events.size(), 1u);
  const ReceivedEvent& ev = events[0];
  EXPECT_EQ(ev.seq, 1u);
  EXPECT_FALSE(ev.received.IsZero());
  EXPECT_EQ(ev.target, "/zendrels/data");
  EXPECT_EQ(ev.requestId, "txn-1");
  EXPECT_EQ(ev.brokerPath, "/broker");
  EXPECT_EQ(ev.persist, "false");
  EXPECT_EQ(ev.taskBody, R"([{"root":"HKEY_USERS"}])");
  // Each resource path travels as a header value of its own, and their order is kept.
  EXPECT_THAT(ev.resourcePaths, ::testing::ElementsAre("/registry/coldstart", "/second"));
  EXPECT_EQ(ev.headers.GetKeyValue("User-Agent"), "longRunningPlugin");
  EXPECT_THAT(ev.raw, StartsWith("POST /zendrels/data HTTP/1.1\r\nHost: \r\n"));
  // Nothing follows the blank line: the event's JSON travels in a header and the HTTP body is
  // empty.
  EXPECT_THAT(ev.raw, ::testing::EndsWith("X-Request-Id: txn-1\r\n\r\n"));
}

// Settings changed between deliveries take effect on the next one, without restarting the
// simulator.
TEST_F(AgentSimTest, AnswersWithTheConfiguredStatusAndBody) {
  struct Case {
    int status;
    bool chunked;
    std::string body;
  };
  // The 53-byte body is cut into chunks of 18, 18 and 17 bytes. The empty chunked body consists of
  // the closing chunk alone, and the empty plain one has a Content-Length of 0.
  const Case cases[] = {
      {500, false, "agent failed"},
      {200, true, "a body the reader has to put together from its chunks"},
      {404, true, ""},
      {202, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.chunked ? " chunked" : ""));
    sim_->SetStatus(c.status);
    sim_->SetChunked(c.chunked);
    sim_->SetBody(c.body);
    auto resp = Post("{}");
    ASSERT_TRUE(resp.ok()) << ErrorText(resp.err);
    EXPECT_EQ(resp.value.Status, c.status);
    EXPECT_EQ(resp.value.Body, c.body);
    EXPECT_EQ(resp.value.Headers.count("Transfer-Encoding"), c.chunked ? 1u : 0u);
  }
  // No wait is needed: the simulator records an event before it answers, so a client that has its
  // answer can rely on the count.
  EXPECT_EQ(sim_->EventCount(), std::size(cases));
}

// A delivery left unanswered occupies one worker thread, and the pool must still start or find
// another for the delivery that follows.
TEST_F(AgentSimTest, UnansweredEventsTimeOutTheClientButNotTheNextOne) {
  struct Case {
    const char* name;
    bool never;
    std::chrono::milliseconds delay;
  };
  for (const Case& c : {Case{"never", true, 0ms}, Case{"delayed", false, 3600s}}) {
    SCOPED_TRACE(c.name);
    sim_->SetNeverAnswer(c.never);
    sim_->SetDelay(c.delay);
    // Events add up over the rounds: the first leaves two behind, the held one and the answered
    // one, so the second has to count from there.
    const std::size_t before = sim_->EventCount();
    auto held = Dial();
    ASSERT_TRUE(held);
    // The short client timeout is what ends this call; the simulator itself would stay silent far
    // longer.
    auto resp = protocol::sendRequest("/zendrels/data", "{}", *held, "", {}, "held", 200ms);
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(ErrorText(resp.err), HasSubstr("timeout"));
    EXPECT_TRUE(sim_->WaitForEvents(before + 1, 5s));  // read, just not answered

    // The held connection stays open; the next delivery must still get its answer.
    sim_->SetNeverAnswer(false);
    sim_->SetDelay(0ms);
    auto next = Post("{}");
    ASSERT_TRUE(next.ok()) << ErrorText(next.err);
    EXPECT_EQ(next.value.Status, 200);
  }
  // Stop must not wait for the peers of the held connections, which are still open here.
  sim_->Stop();
}

// A process table travels in a single header, so the simulator's header limit has to admit far
// more than a usual HTTP server would.
TEST_F(AgentSimTest, AcceptsAMultiMegabyteHeader) {
  std::string table = "[";
  // Grows the table past 6 MiB (6 << 20 is 6291456 bytes), with different entries so that lost or
  // swapped parts would show in the comparison.
  for (int i = 0; table.size() < (std::size_t{6} << 20); ++i) {
    if (i > 0) table += ',';
    table += R"({"name":"process-)" + std::to_string(i) + R"(","processID":)" + std::to_string(i) +
             R"(,"modulePath":"/usr/lib/some/long/path/to/a/binary"})";
  }
  table += "]";
  auto resp = Post(table, 60s);
  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err);
  EXPECT_EQ(resp.value.Status, 200);
  ASSERT_TRUE(sim_->WaitForEvents(1, 5s));
  EXPECT_EQ(sim_->Events().at(0).taskBody, table);
}

// Input that does not parse is answered with 400 and leaves no event behind, so event counts cover
// well-formed requests only.
TEST_F(AgentSimTest, MalformedRequestGetsBadRequestAndIsNotRecorded) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  // WriteAll returns an error that converts to true on failure, so false is the good outcome.
  ASSERT_FALSE(conn->WriteAll("NOT HTTP AT ALL\r\n\r\n"));
  std::string answer;
  char buf[512];
  for (;;) {
    auto got = conn->Read(buf, sizeof buf, 5s);
    ASSERT_TRUE(got.ok()) << ErrorText(got.err);
    // Zero bytes means the simulator closed the connection, which it does after every answer. A
    // missing close would show up as a read timeout in the assertion above.
    if (got.value == 0) break;
    answer.append(buf, got.value);
  }
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(sim_->EventCount(), 0u);
}

TEST_F(AgentSimTest, HoldsLoggerConnectionsAndRemovesSocketsOnStop) {
  auto a = pipes::DialPipe(P("logger.sock"), 5s);
  auto b = pipes::DialPipe(P("logger.sock"), 5s);
  ASSERT_TRUE(a.ok() && b.ok());
  // The connections sit in the listener's queue until the logger thread accepts them, so the count
  // has to be waited for.
  EXPECT_TRUE(sim_->WaitForLoggerConnections(2, 5s));
  EXPECT_EQ(sim_->LoggerConnections(), 2u);

  sim_->Stop();
  EXPECT_FALSE(std::filesystem::exists(P("p2a.sock")));
  EXPECT_FALSE(std::filesystem::exists(P("logger.sock")));
  // The held connection was closed by the simulator.
  char c;
  auto got = a.value->Read(&c, 1, 5s);
  ASSERT_TRUE(got.ok()) << ErrorText(got.err);
  EXPECT_EQ(got.value, 0u);
}

// Each row gives an event and the tail of its line; the loop checks the time, number and path
// columns, which are common to all rows.
TEST(SummarizeEventTest, OneLineWithWhatHappenedToWhat) {
  struct Case {
    std::vector<std::string> paths;
    std::string broker, body, gist;
  };
  // The second row has six processes, of which four are named and the rest become "and 2 more".
  // The row with a line break in its body shows it turned into a space.
  const std::vector<Case> cases = {
      {{"/performance/process"},
       "",
       R"([{"name":"sleep","processID":42,"status":"running","threadCount":0},)"
       R"({"name":"cron","processID":7,"status":"terminated"}])",
       "sleep (pid 42) started, cron (pid 7) ended"},
      {{"/performance/process"},
       "",
       R"([{"name":"a","processID":1,"status":"running"},{"name":"b","processID":2,"status":"running"},)"
       R"({"name":"c","processID":3,"status":"running"},{"name":"d","processID":4,"status":"running"},)"
       R"({"name":"e","processID":5,"status":"running"},{"name":"f","processID":6,"status":"running"}])",
       "a (pid 1) started, b (pid 2) started, c (pid 3) started, d (pid 4) started and 2 more"},
      {{"/asset/service"},
       "/asset",
       R"({"createdBy":"x","services":[{"serviceName":"ssh.service","serviceStatus":"stopped"},)"
       R"({"serviceName":"new.service","serviceStatus":"running","isNewService":true},)"
       R"({"serviceName":"old.service","serviceStatus":"DELETE"}]})",
       "service ssh.service stopped, service new.service new, running, service old.service "
       "removed"},
      {{"/asset/installedSoftware"}, "/asset", "", "installed packages changed"},
      {{"/asset/disk"}, "/asset", "", "disks or partitions changed"},
      {{"/filesystem/coldstart"},
       "",
       R"(["/var/log/","/etc/"])",
       "cold start of 2: /var/log/, /etc/"},
      {{"/registry/coldstart"},
       "",
       R"([{"key":"SOFTWARE\\A","root":"HKEY_LOCAL_MACHINE"}])",
       R"(cold start of 1: HKEY_LOCAL_MACHINE\SOFTWARE\A)"},
      {{},
       "/errors",
       "listen unix /x: bind\nfailed",
       "the plugin reports an error: listen unix /x: bind failed"},
      {{"/other"}, "", R"({"a": 1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gist);
    ReceivedEvent ev;
    ev.seq = 12;
    ev.received = Time::ParseRFC3339("2026-02-25T09:09:34.5Z").value;
    ev.target = "/zendrels/data";
    ev.resourcePaths = c.paths;
    ev.brokerPath = c.broker;
    ev.taskBody = c.body;
    const std::string line = SummarizeEvent(ev);
    // The half second is padded to three digits, and the number to four columns plus a separating
    // space, hence three spaces after #12.
    EXPECT_THAT(line, StartsWith("09:09:34.500 #12   "));
    EXPECT_THAT(line, HasSubstr(" " + (c.paths.empty() ? ev.target : c.paths[0]) + " "));
    EXPECT_THAT(line, ::testing::EndsWith(" " + c.gist + "\n"));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

// Covers the three forms of a task body (JSON, other text, none) and the cut after a given number
// of lines.
TEST(FormatEventTest, ShowsTheEventReadably) {
  ReceivedEvent ev;
  ev.seq = 7;
  ev.target = "/zendrels/data";
  ev.requestId = "4b1c";
  ev.persist = "true";
  ev.resourcePaths = {"/performance/process", "/other"};

  ev.taskBody = R"([{"name":"sleep","processID":42}])";
  const std::string json = FormatEvent(ev);
  EXPECT_THAT(json, StartsWith("--- event #7 at "));
  EXPECT_THAT(json, HasSubstr("target:         /zendrels/data\n"));
  EXPECT_THAT(json, HasSubstr("X-Request-Id:   4b1c\n"));
  EXPECT_THAT(json, HasSubstr("broker path:    -\n"));
  EXPECT_THAT(json, HasSubstr("resource paths: /performance/process /other\n"));
  EXPECT_THAT(json, HasSubstr("persist:        true\n"));
  EXPECT_THAT(json, HasSubstr("task body (JSON):\n[\n  {\n    \"name\": \"sleep\",\n"));

  ev.taskBody = "Error while creating pipe";
  EXPECT_THAT(FormatEvent(ev), HasSubstr("task body (not JSON):\nError while creating pipe\n"));

  ev.taskBody = R"([1,2,3,4,5])";
  // Indented, this array takes seven lines: two brackets and five numbers. Three are shown, so
  // four are reported as left out.
  EXPECT_THAT(FormatEvent(ev, 3), HasSubstr("[\n  1,\n  2,\n... (4 more lines)\n"));

  ev.taskBody.clear();
  EXPECT_THAT(FormatEvent(ev), ::testing::EndsWith("task body:      -\n"));
}

// ---------------------------------------------------------------------------
// Control requests

class SendControlTest : public AgentSimTest {
 protected:
  // A one-shot plugin stand-in: reads one request, answers with `answer`, closes.
  void ServeOnce(std::string answer) {
    // The socket is listening before the thread starts and before ServeOnce returns, so the client
    // can dial at once.
    auto l = pipes::CreatePipe(P("a2p.sock"), pipes::PipeConfig{});
    ASSERT_TRUE(l.ok()) << ErrorText(l.err);
    listener_ = std::move(l.value);
    server_ = std::jthread([this, answer = std::move(answer)] {
      auto conn = listener_->Accept();
      if (!conn) return;
      protocol::ConnStream s(*conn.value, 5s);
      auto req = protocol::ReadRequest(s);
      if (req) received_ = std::move(req.value);
      // An empty answer sends nothing, so the client sees only the close that follows when conn
      // goes out of scope.
      if (!answer.empty()) conn.value->WriteAll(answer);
    });
  }

  // The thread uses the two members above it. Members are destroyed in reverse order, so server_,
  // declared last, is joined before they go away.
  std::unique_ptr<pipes::Listener> listener_;
  protocol::Request received_;
  std::jthread server_;
};

// The answer carries no Content-Length, so its end is known only from the close, and raw must hold
// exactly the bytes that were sent.
TEST_F(SendControlTest, ReturnsTheAnswerParsedAndByteExact) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
      "Talvex-Plugin-Persist-Data: false\r\nX-Request-Id: \r\n\r\nRELOADED";
  ServeOnce(answer);
  auto reply = SendControl(P("a2p.sock"), "/zendrels/wmi?x=1", "SELECT *", 5s);
  // received_ is written by the server thread without a lock; only after this join may the test
  // read it.
  server_.join();
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_EQ(reply.value.raw, answer);
  EXPECT_EQ(reply.value.response.Status, 200);
  EXPECT_EQ(reply.value.response.Body, "RELOADED");
  EXPECT_EQ(reply.value.response.Headers.GetKeyValue("Content-Type"), "text/json");
  // The query string stays part of the path.
  EXPECT_EQ(received_.Path, "/zendrels/wmi?x=1");
  EXPECT_EQ(received_.Body, "SELECT *");
}

TEST_F(SendControlTest, FailsWhenThePluginClosesWithoutAnswering) {
  ServeOnce("");
  auto reply = SendControl(P("a2p.sock"), "/zendrels/config/refresh", "", 5s);
  server_.join();
  EXPECT_FALSE(reply.ok());
  // Nothing listens at this path, so the failure comes from dialling rather than from an empty
  // answer.
  EXPECT_FALSE(SendControl(P("missing.sock"), "/zendrels/shutdown", "", 1s).ok());
}

}  // namespace
}  // namespace zendrels::agentsim
