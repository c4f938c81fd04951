#pragma once
// The request server on the agent-to-plugin socket and the client task that runs the
// watchers: both share one ZendrelsServer.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/logger/logger.h"
#include "common/pipes/pipes.h"
#include "common/sync/sync.h"
#include "events/watch_status.h"
#include "events/watcher.h"
#include "host/protocol/protocol.h"
#include "host/spool/event_spool.h"
#include "model/config/config.h"

namespace zendrels::host {

using ReloadQueue = Channel<std::monostate>;

// A normal response: "Content-Type" text/json, the broker path when not empty, and the
// persist flag of the configuration current at this call.
protocol::Response CreateResponseBody(std::string body, const std::string& brokerPath, int status);

// The JSON form of a configured event.
std::string getEventDataBytes(const config::Event& event);

// Sends one event to the agent over a fresh connection; failures are logged and the event
// is dropped, or kept in `spool` when there is one. `cfg` supplies the agent's data path.
// When `stop` fires, a delivery still waiting for the agent's answer is cut short, so a
// silent agent cannot hold up a reload or a stop. While `spool` holds events the event
// goes behind them instead. Returns what became of the event, for the watcher's figures.
events::status::Outcome sendRequestToAgentWith(
    const std::string& pluginToAgentPipe, const config::Config& cfg, const std::string& eventType,
    const std::string& data, const std::string& brokerPath,
    const std::vector<std::string>& pluginPaths, const std::string& tag, std::stop_token stop = {},
    spool::EventSpool* spool = nullptr);

// One attempt at one event, logged as every delivery is; true when the agent answered
// (any status counts), false when the connection, the write or the answer failed.
bool DeliverToAgent(const std::string& pluginToAgentPipe, const spool::SpooledEvent& ev,
                    std::stop_token stop);

// What a connection's task tells the server about its reading, so that room for new
// connections is made only at the cost of one that waits with nothing unread. Each call
// returns false once the connection was closed to make room: the task then ends it
// unanswered.
class ConnectionPlace {
 public:
  virtual ~ConnectionPlace() = default;
  // About to wait for input.
  virtual bool Waiting() = 0;
  // The wait is over: input (or its end) is there, or the time ran out.
  virtual bool GotInput() = 0;
  // All of the request it reads is read, or it gave up reading: the place is its own.
  virtual bool RequestRead() = 0;
};

class ZendrelsServer {
 public:
  ZendrelsServer(config::ConfigPtr cfg, logger::LogPtr log, std::function<void()> cancel,
                 WaitGroup& globalWait, WaitGroup& localWait, std::string pluginToAgentPipe,
                 std::string agentToPluginPipe, ReloadQueue& reloadChan,
                 std::shared_ptr<spool::EventSpool> spool = nullptr);
  ~ZendrelsServer();  // joins the client task
  ZendrelsServer(const ZendrelsServer&) = delete;
  ZendrelsServer& operator=(const ZendrelsServer&) = delete;

  // Serves the agent-to-plugin socket until the token fires. An error only when the
  // listening socket could not be made: the caller must end the process with status 2.
  Err Process(std::stop_token token, events::RegistryFetcher* registry, const std::string& tag);

  config::ConfigPtr Cfg() const;

 private:
  struct Generation;

  struct Serving;

  void handleRequest(pipes::Conn& conn, ConnectionPlace& place, const std::string& tag,
                     std::stop_token token);
  std::pair<std::optional<protocol::Response>, Err> handleRoute(const protocol::Request& req,
                                                                const std::string& tag);
  void sendErrorResponse(protocol::Stream& out, int status, std::optional<protocol::Response> resp,
                         const Err& err, const std::string& tag);
  Err reportListenFailure(const Err& createErr, const std::string& tag);
  // Who the peer is when it must be turned away; none when it may be served.
  std::optional<std::string> peerRefused(pipes::Conn& conn);

  void startClient(std::stop_token mainToken, events::RegistryFetcher* registry,
                   const std::string& tag);
  void start(Generation& gen, events::RegistryFetcher* registry, const std::string& tag);
  void startFSO(Generation& gen, const std::string& tag);
  void listenForEvents(std::stop_token token, const config::Event& event,
                       const std::shared_ptr<events::EventWatcher>& watcher, std::string txnID);
  events::status::Outcome sendRequestToAgent(const std::string& eventType, const std::string& data,
                                             const std::string& brokerPath,
                                             const std::vector<std::string>& pluginPaths,
                                             const std::string& tag, std::stop_token stop);

  // Connections are read and answered by tasks of their own, a bounded number at a time;
  // the route handlers still run one at a time, in the order their requests became
  // complete.
  std::unique_ptr<Serving> serving_;
  mutable std::mutex cfg_mu_;
  config::ConfigPtr Cfg_;
  logger::LogPtr Log;
  std::function<void()> CancelFunc;
  WaitGroup& GlobalWait;
  WaitGroup& LocalWait;
  std::string PluginToAgentPipe;
  std::string AgentToPluginPipe;
  ReloadQueue& ReloadChan;
  // The process's spool (none unless configured); it outlives every generation.
  std::shared_ptr<spool::EventSpool> spool_;
  std::mutex p_mu_;
  std::shared_ptr<pipes::Listener> p;

  std::stop_token main_token_;
  std::jthread client_task_;
};

}  // namespace zendrels::host
