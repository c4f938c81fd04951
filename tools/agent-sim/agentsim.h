#pragma once
// A stand-in for the host agent, for demos and whole-process tests: it owns the
// plugin-to-agent socket and the agent's logger socket, records every event request the
// plugin posts, answers it as told (status, delay, chunked body, or not at all), and can
// send the agent's control requests to a running plugin.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/base/time.h"
#include "common/base/unique_fd.h"
#include "common/pipes/pipes.h"
#include "host/protocol/protocol.h"

namespace zendrels::agentsim {

// An event request carries its payload in one header line; a full process table makes a
// header block of several megabytes.
inline constexpr std::uint32_t kHeaderLimit = std::uint32_t{64} << 20;

// One request as the plugin posted it.
struct ReceivedEvent {
  std::size_t seq = 0;  // 1 for the first request this simulator read
  Time received;
  std::string target;
  std::string requestId;                   // "X-Request-Id"
  std::string brokerPath;                  // "Talvex-Plugin-Broker-Path"
  std::string persist;                     // "Talvex-Plugin-Persist-Data"
  std::string taskBody;                    // "Talvex-Plugin-Task-Body"
  std::vector<std::string> resourcePaths;  // every "Talvex-Plugin-Resource-Path" line
  protocol::Headers headers;
  std::string raw;  // the request bytes exactly as they arrived
};

struct Options {
  std::string pluginToAgentPath;
  std::string loggerPath;  // empty: no logger socket
  int status = 200;
  std::chrono::milliseconds delay{0};  // before answering
  bool chunked = false;                // answer with a chunked body
  bool neverAnswer = false;            // hold the connection until the plugin closes it or Stop
  std::string body = "OK";
  // Off for long runs: events are then only counted and handed to onEvent.
  bool keepEvents = true;
  // Called on the connection's thread, possibly from several at once; must not call Stop.
  std::function<void(const ReceivedEvent&)> onEvent;
  // Remarks worth showing a person: malformed requests, held connections, accept failures.
  std::function<void(const std::string&)> onNote;
};

class AgentSim {
 public:
  // Listens on both sockets (a stale file at either path is replaced).
  static Result<std::unique_ptr<AgentSim>> Start(Options opts);
  ~AgentSim();
  AgentSim(const AgentSim&) = delete;
  AgentSim& operator=(const AgentSim&) = delete;

  std::vector<ReceivedEvent> Events() const;
  std::size_t EventCount() const;
  // True once at least n requests have been read.
  bool WaitForEvents(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted on the logger socket so far.
  std::size_t LoggerConnections() const;
  bool WaitForLoggerConnections(std::size_t n, std::chrono::milliseconds timeout) const;

  // Apply to requests read from now on.
  void SetStatus(int status);
  void SetDelay(std::chrono::milliseconds delay);
  void SetChunked(bool chunked);
  void SetNeverAnswer(bool never);
  void SetBody(std::string body);

  // Closes both sockets (removing their files), drops held connections and joins every
  // thread. Idempotent.
  void Stop();

  const std::string& PluginToAgentPath() const { return opts_.pluginToAgentPath; }
  const std::string& LoggerPath() const { return opts_.loggerPath; }

 private:
  struct Answer {
    int status;
    std::chrono::milliseconds delay;
    bool chunked;
    bool neverAnswer;
    std::string body;
  };

  explicit AgentSim(Options opts, UniqueFd stopFd);

  void AcceptLoop();
  void LoggerLoop();
  void Worker(std::stop_token st);
  void Serve(pipes::Conn& conn);
  void Record(ReceivedEvent& ev);
  void Note(const std::string& text) const;
  Answer CurrentAnswer() const;
  // Waits up to d (forever when negative) for Stop; true when stopping.
  bool WaitStop(std::chrono::milliseconds d) const;

  Options opts_;
  UniqueFd stopFd_;  // eventfd, readable once Stop began
  std::unique_ptr<pipes::Listener> p2a_;
  std::unique_ptr<pipes::Listener> logger_;

  mutable std::mutex answerMu_;  // guards the answer fields of opts_

  mutable std::mutex eventsMu_;
  mutable std::condition_variable eventsCv_;
  std::size_t eventCount_ = 0;
  std::vector<ReceivedEvent> events_;

  // Connections wait here for a worker; a worker is added whenever none is idle, so a held
  // connection never delays the next one.
  std::mutex poolMu_;
  std::condition_variable_any poolCv_;
  std::deque<std::unique_ptr<pipes::Conn>> queue_;
  std::size_t idle_ = 0;
  std::vector<std::jthread> workers_;

  mutable std::mutex loggerMu_;
  mutable std::condition_variable loggerCv_;
  std::vector<std::unique_ptr<pipes::Conn>> loggerConns_;
  std::size_t loggerAccepted_ = 0;

  std::mutex stopMu_;
  bool stopped_ = false;
  std::jthread acceptThread_;
  std::jthread loggerThread_;
};

// A readable multi-line rendering: time, target, request id, broker path, resource paths,
// persist flag and the task body, pretty-printed when it is JSON. maxBodyLines > 0 cuts
// the body after that many lines.
std::string FormatEvent(const ReceivedEvent& ev, std::size_t maxBodyLines = 0);

// One line for a person watching: time of day, sequence number, resource paths, and what
// happened to what (processes started or ended with name and pid, services and their new
// state, cold starts and their paths, the plugin's own error reports).
std::string SummarizeEvent(const ReceivedEvent& ev);

struct ControlReply {
  protocol::Response response;
  std::string raw;  // every byte the plugin sent before closing
};

// Posts one control request (as the agent does) to the plugin's agent-to-plugin socket and
// reads the answer until the plugin closes the connection. The path goes out verbatim as
// the request target. timeout bounds the connect and, separately, the whole answer.
Result<ControlReply> SendControl(const std::string& agentToPluginSocket, const std::string& path,
                                 const std::string& body,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zendrels::agentsim
