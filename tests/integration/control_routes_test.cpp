// The request server as the agent sees it: control routes, byte-exact answers, bad
// requests, and the ways the process ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "integration/plugin_fixture.h"

namespace zendrels::testing {
namespace {

// Drives the plugin as a separate process with a bare logger socket, writes raw HTTP/1.1 requests
// to it, and judges the raw answers, the log and the exit status. Most tests go through
// StartPlugin, which writes the configuration and returns once start-up has gone quiet, and then
// send what Post builds through Exchange. The listen-failure test launches its own process instead
// and plays the agent by hand. RoutesConfig puts extra just before the closing brace, so a
// non-empty extra must bring its own leading comma.
std::string RoutesConfig(const std::string& extra = "") {
  return R"({"pluginPath": {"shutdown": "/zendrels/shutdown", "wmi": "/zendrels/wmi",
             "reloadConfig": "/zendrels/config/refresh"},
             "agentPath": {"data": "/zendrels/data"}, "logLevel": "DEBUG")" +
         extra + "}";
}

class ControlRoutesTest : public PluginFixture {
 protected:
  // No agent: the logger socket is all the plugin needs to start.
  void SetUp() override {
    PluginFixture::SetUp();
    // Only the value of the result is kept; the null check below is what stops a test whose logger
    // socket could not be made.
    logger_ = std::move(pipes::CreatePipe(P("logger.sock"), pipes::PipeConfig{}).value);
    ASSERT_TRUE(logger_);
  }
  void TearDown() override {
    // The process goes before the listener it logs to, and both go before the base class clears
    // up.
    proc_.reset();
    logger_.reset();
    PluginFixture::TearDown();
  }

  void WriteConfig(const std::string& text) const { std::ofstream(P("cfg.json")) << text; }
  // Waiting for the log line keeps start-up output out of what a test measures afterwards, such as
  // the log size taken just before an empty connection.
  void StartPlugin(const std::string& cfg = RoutesConfig()) {
    LaunchPlugin(cfg);
    // The registry source's idle delivery task logs last at start-up.
    ASSERT_TRUE(Eventually([&] { return LogHas("Received event inside loop"); })) << Log();
  }

  std::string Exchange(const std::string& bytes, bool close_write = false) {
    return PluginFixture::Exchange(bytes, close_write);
  }

  // Content-Length is computed from the body, so it is 15 for "select * from x" and 0 when no body
  // is given. The path goes in unchanged, query string included.
  static std::string Post(const std::string& path, const std::string& body = "") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  std::unique_ptr<pipes::Listener> logger_;
};

TEST_F(ControlRoutesTest, AnswersAreByteExact) {
  StartPlugin();
  // The whole answer is compared, so a new, missing or reordered header fails here. The wmi answer
  // names a broker path and ends at the blank line; the refresh answer below has no broker path
  // but has a body.
  EXPECT_EQ(Exchange(Post("/zendrels/wmi", "select * from x")),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
            "Talvex-Plugin-Broker-Path: /wmi\r\nTalvex-Plugin-Persist-Data: false\r\n"
            "X-Request-Id: \r\n\r\n");
  EXPECT_EQ(Exchange(Post("/zendrels/config/refresh")),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
            "Talvex-Plugin-Persist-Data: false\r\nX-Request-Id: \r\n\r\nRELOADED");
  // A path that matches no route still gets a well-formed answer, and serving goes on.
  const std::string missing = Exchange(Post("/zendrels/wmi?x=1"));
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
  // The query string takes part in route matching: "/zendrels/wmi?x=1" is not "/zendrels/wmi", and
  // the error quotes the full target.
  EXPECT_NE(missing.find("Talvex-Plugin-Error-Code: no route for path \"/zendrels/wmi?x=1\"\r\n"),
            std::string::npos);
  EXPECT_NE(Exchange(Post("/zendrels/wmi")).find("200 OK"), std::string::npos);
}

TEST_F(ControlRoutesTest, EmptyConnectionGetsNoAnswerAndUnparsableRequestA500) {
  StartPlugin();
  const auto before = Log().size();
  EXPECT_EQ(Exchange("", /*close_write=*/true), "") << "no answer to an empty connection";
  // Connections are served one at a time: whatever the server logged for the empty one
  // would come before the next request's first line.
  Exchange(Post("/zendrels/wmi"));
  const std::string added = Log().substr(before);
  // The cut ends inside the wmi line, after its prefix, so that line must itself be logged from a
  // source file other than server.cpp. Were the marker absent, find would give npos and all the
  // added text would be searched.
  EXPECT_EQ(added.substr(0, added.find("Received wmi query")).find("server.cpp:"),
            std::string::npos)
      << "the empty connection logged nothing:\n"
      << added;

  const std::string bad = Exchange("this is not http\r\n\r\n", true);
  EXPECT_EQ(bad.rfind("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n", 0), 0u) << bad;
  EXPECT_NE(bad.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(bad.find("Talvex-Plugin-Error-Code: ErrZendrelsMsgListener\r\n"), std::string::npos);
  EXPECT_NE(bad.find("\r\n\r\nErrZendrelsMsgListener\n"), std::string::npos)
      << "long form in the body";
}

TEST_F(ControlRoutesTest, ReloadOfBrokenFileKeepsServing) {
  StartPlugin();
  // This is valid JSON with a string where a number belongs, so the reload fails on the type and
  // not on the syntax.
  WriteConfig(R"({"serviceLimit": "5"})");
  const std::string broken = Exchange(Post("/zendrels/config/refresh"));
  EXPECT_EQ(broken.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << broken;
  EXPECT_NE(broken.find("Talvex-Plugin-Broker-Path: /errors\r\n"), std::string::npos);
  EXPECT_NE(broken.find("cannot unmarshal string"), std::string::npos) << broken;

  WriteConfig(RoutesConfig());
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(Exchange(Post("/zendrels/config/refresh")).find("RELOADED"), std::string::npos);
  }
  // RELOADED can be answered before the new generation logs its start, hence the polling. Three
  // reloads were asked for but two starts are expected, since the broken file must not start a
  // generation.
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto pos = log.find("Config reloaded. new client context started");
         pos != std::string::npos;
         pos = log.find("Config reloaded. new client context started", pos + 1)) {
      ++n;
    }
    return n == 2;
  })) << Log();
}

TEST_F(ControlRoutesTest, RestrictedSocketIsOwnerOnly) {
  StartPlugin(RoutesConfig(R"(, "EnableSecDescOnNamedPipe": true)"));
  // The full permission set is compared, so the mode must be exactly 0600; one extra group or
  // other bit fails the test.
  EXPECT_EQ(std::filesystem::status(P("a2p.sock")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(Exchange(Post("/zendrels/wmi")).find("200 OK"), std::string::npos)
      << "the plugin's own user is let in";
}

// The log is read once, without Eventually, so this also pins the order: the cancellation line has
// to be written before the answer arrives.
TEST_F(ControlRoutesTest, ShutdownAnswersOnceTheStopIsUnderWayThenEnds) {
  StartPlugin();
  const std::string answer = Exchange(Post("/zendrels/shutdown"));
  // The answer is held while the watchers get their time to stop: by the time it comes, the
  // client task has taken the stop and ended the generation.
  EXPECT_NE(Log().find("Main Context has been cancelled. All event watcher stopped"),
            std::string::npos)
      << Log();
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
            "Talvex-Plugin-Persist-Data: false\r\nX-Request-Id: \r\n\r\nSTOP NOW");
  EXPECT_EQ(proc_->Wait(), 0);
}

TEST_F(ControlRoutesTest, InterruptRemovesSocketAndExitsZero) {
  StartPlugin();
  proc_->Signal(SIGINT);
  // Waiting for the exit comes first, because the socket's removal and the last log line belong to
  // the shutdown and would otherwise be raced.
  EXPECT_EQ(proc_->Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(P("a2p.sock")));
  EXPECT_NE(Log().find("Main Context has been cancelled. Closed server listener from client"),
            std::string::npos);
}

TEST_F(ControlRoutesTest, ListenFailureIsReportedAndExitsTwo) {
  // A socket path too long for a unix socket cannot be listened on.
  const std::string too_long = P(std::string(120, 'a') + ".sock");
  // The agent's socket has to be listening before the process starts, because the plugin reports
  // its listen error there.
  auto agent = pipes::CreatePipe(P("p2a.sock"), pipes::PipeConfig{});
  ASSERT_TRUE(agent.ok());
  WriteConfig(RoutesConfig());
  TestProcess proc(
      {kPlugin, P("cfg.json"), P("plugin.log"), too_long, P("p2a.sock"), P("logger.sock")}, dir_);
  auto conn = agent.value->Accept();
  ASSERT_TRUE(conn.ok());
  std::string req;
  char buf[4096];
  // A read may return only part of the request, so pieces are joined until the blank line that
  // ends the headers. Nothing beyond it is needed, as the error text travels in the Task-Body
  // header.
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto got = conn.value->Read(buf, sizeof buf, std::chrono::seconds(10));
    ASSERT_TRUE(got.ok() && got.value > 0);
    req.append(buf, got.value);
  }
  EXPECT_EQ(req.rfind("POST /zendrels/data HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Talvex-Plugin-Broker-Path: /errors\r\n"), std::string::npos);
  EXPECT_NE(req.find("Talvex-Plugin-Task-Body: listen unix " + too_long), std::string::npos);
  EXPECT_NE(req.find("X-Request-Id: zendrel-plugin\r\n"), std::string::npos);
  // Content-Length 0 makes the answer complete at its blank line, so the plugin has no body to
  // wait for before it exits.
  conn.value->WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  conn.value->Close();
  EXPECT_EQ(proc.Wait(), 2);
  EXPECT_NE(proc.Stderr().find("listen unix " + too_long), std::string::npos) << proc.Stderr();
}

// A WMI body is outside data: its line feeds cannot start a log line of their own, and a
// huge body cannot flood the log.
TEST_F(ControlRoutesTest, WmiBodyIsEscapedAndCutInTheLog) {
  StartPlugin();
  // The text after the line feed is shaped like a genuine log line, and the tail adds a carriage
  // return, a tab and a control byte to cover the other escapes.
  const std::string forged =
      "select 1\n2030/01/01 00:00:00.000000 h ZENDRELS-PLUGIN x y.cpp:1: "
      "ERROR  forged\r\t\x01";
  EXPECT_NE(Exchange(Post("/zendrels/wmi", forged)).find("200 OK"), std::string::npos);
  EXPECT_NE(Exchange(Post("/zendrels/wmi", std::string(1 << 20, 'q'))).find("200 OK"),
            std::string::npos);
  // Requests are served in order, so once the second query is in the log the first one is there
  // too.
  ASSERT_TRUE(Eventually([&] {
    return Log().find("Received wmi query  : qqq") != std::string::npos;
  })) << Log();
  std::istringstream lines(Log());
  std::vector<std::string> wmi;
  // Splitting at real line feeds is the test itself: an unescaped one would put "forged" on a line
  // without the query marker.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.find("forged") == std::string::npos ||
                line.find("Received wmi query") != std::string::npos)
        << "forged line: " << line;
    if (line.find("Received wmi query") != std::string::npos) wmi.push_back(line);
  }
  ASSERT_EQ(wmi.size(), 2u);
  EXPECT_NE(wmi[0].find("select 1\\n2030/01/01"), std::string::npos) << wmi[0];
  EXPECT_NE(wmi[0].find("ERROR  forged\\r\\t\\x01"), std::string::npos) << wmi[0];
  // The 1048576-byte body must shrink to a line of at most 4296 characters: 4096 plus 200 for the
  // line's prefix and the closing size note.
  EXPECT_LE(wmi[1].size(), 4096u + 200u);
  EXPECT_NE(wmi[1].find("...(1048576 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace zendrels::testing
