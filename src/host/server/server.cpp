#include "host/server/server.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>

#include "common/base/exception.h"
#include "host/server/routes.h"

namespace zendrels::host {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(60);
// Grants the system account alone; the agent expects it whenever access is restricted.
constexpr std::string_view kSystemOnlyDescriptor = "D:P(A;OICI;GA;;;SY)";
// Connections read and answered at once; beyond that, accepting waits for one to end.
constexpr std::size_t kMaxConnections = 64;
// The answer for an unknown path names it; a longer path is cut so that the answer stays
// small whatever the peer sends.
constexpr std::size_t kEchoedPathLimit = 256;
// Input still unread when a connection ends is dropped, up to this much, so that the
// peer reads our answer to its end instead of a reset.
constexpr std::size_t kDiscardLimit = 1u << 20;
// Accept failures (a descriptor limit, say) persist until something changes: retry
// after a pause that doubles up to a second, and report at most once a second.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(100);
constexpr auto kAcceptRetryMost = std::chrono::milliseconds(1000);
constexpr auto kAcceptReportEvery = std::chrono::seconds(1);

bool IsTimeout(const Err& err) {
  return err && err->Error().find("i/o timeout") != std::string::npos;
}

std::string EchoedPath(const std::string& path) {
  if (path.size() <= kEchoedPathLimit) return path;
  return path.substr(0, kEchoedPathLimit) + "...";
}

// Waits d, or less when the token fires; true when it fired.
bool PauseFor(std::chrono::milliseconds d, std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, token, d, [] { return false; }) || token.stop_requested();
}

// Lets route handlers run one at a time in the order their requests became complete
// (a plain mutex grants no order). A waiter that gives up because the token fired never
// takes its turn; every later waiter gives up for the same reason.
class HandlerTurns {
 public:
  std::uint64_t Take() {
    std::lock_guard lock(mu_);
    return next_++;
  }
  bool Wait(std::uint64_t ticket, std::stop_token token) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, token, [&] { return serving_ == ticket; });
  }
  void Done() {
    std::lock_guard lock(mu_);
    ++serving_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// The connection tasks: at most kMaxConnections at once, each joined after it ended (or
// at the latest when this set goes).
class ConnectionTasks {
 public:
  ~ConnectionTasks() { JoinAll(); }

  void JoinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    all.clear();  // joins
  }

  // Waits for a free place; false when the token fired first.
  bool WaitForPlace(std::stop_token token) {
    reap();
    std::unique_lock lock(mu_);
    return cv_.wait(lock, token, [&] { return running_ < kMaxConnections; });
  }

  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    ++running_;
    auto& task = tasks_.emplace_back();
    task.thread = std::jthread([this, fn = std::move(fn), done = &task.done] {
      fn();
      std::lock_guard lock(mu_);
      *done = true;
      --running_;
      cv_.notify_all();
    });
  }

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };

  void reap() {
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
    }
    finished.clear();  // joins threads that have already left their work
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t running_ = 0;
  std::list<Task> tasks_;
};

}  // namespace

struct ZendrelsServer::Serving {
  HandlerTurns turns;
  ConnectionTasks tasks;  // last: its tasks use the turns
};

protocol::Response CreateResponseBody(std::string body, const std::string& brokerPath, int status) {
  protocol::Response resp;
  resp.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
  if (!brokerPath.empty()) resp.Headers.SetKeyValue(protocol::kHeaderBrokerPath, brokerPath);
  const auto current = config::Holder().Get();
  const bool persist = current && current->EnablePluginDataPersist;
  resp.Headers.SetKeyValue(protocol::kHeaderPersistData, persist ? "true" : "false");
  resp.Body = std::move(body);
  resp.Status = status;
  return resp;
}

ZendrelsServer::ZendrelsServer(config::ConfigPtr cfg, logger::LogPtr log,
                               std::function<void()> cancel, WaitGroup& globalWait,
                               WaitGroup& localWait, std::string pluginToAgentPipe,
                               std::string agentToPluginPipe, ReloadQueue& reloadChan,
                               std::shared_ptr<spool::EventSpool> spool)
    : Cfg_(std::move(cfg)),
      Log(std::move(log)),
      CancelFunc(std::move(cancel)),
      GlobalWait(globalWait),
      LocalWait(localWait),
      PluginToAgentPipe(std::move(pluginToAgentPipe)),
      AgentToPluginPipe(std::move(agentToPluginPipe)),
      ReloadChan(reloadChan),
      spool_(std::move(spool)) {}

ZendrelsServer::~ZendrelsServer() = default;

config::ConfigPtr ZendrelsServer::Cfg() const {
  std::lock_guard lock(cfg_mu_);
  return Cfg_;
}

Err ZendrelsServer::Process(std::stop_token token, events::RegistryFetcher* registry,
                            const std::string& tag) {
  main_token_ = token;
  GlobalWait.Add(1);  // counted before the task starts, so a stop cannot miss it
  client_task_ = std::jthread([this, token, registry, tag] { startClient(token, registry, tag); });

  Log->Info(tag, "Starting zendrels server pipe");
  pipes::PipeConfig pc;
  if (Cfg()->EnableSecDescOnNamedPipe) {
    pc.SecurityDescriptor = std::string(kSystemOnlyDescriptor);
    pc.OwnerOnly = true;
  }
  auto created = pipes::CreatePipe(AgentToPluginPipe, pc);
  if (!created) return reportListenFailure(created.err, tag);
  std::shared_ptr<pipes::Listener> listener = std::move(created.value);
  {
    std::lock_guard lock(p_mu_);
    p = listener;
  }
  auto close_listener = [&] {
    if (Err err = listener->Close()) {
      Log->Error(tag, "Pipe Error", "error occured while closing pipe: %s", err);
    } else {
      Log->Info(tag, "server listener has been closed");
    }
  };

  serving_ = std::make_unique<Serving>();
  auto retry = std::chrono::milliseconds(0);
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  std::size_t unreported = 0;
  while (!token.stop_requested()) {
    if (!serving_->tasks.WaitForPlace(token)) continue;
    auto conn = listener->Accept();
    if (!conn) {
      const auto now = std::chrono::steady_clock::now();
      if (token.stop_requested() || !lastReport || now - *lastReport >= kAcceptReportEvery) {
        if (unreported == 0) {
          Log->Error(tag, "Unable to fetch Data",
                     "Error while accepting request from AC %v:", conn.err);
        } else {
          Log->Error(tag, "Unable to fetch Data",
                     "Error while accepting request from AC %v: (%d more since the last report)",
                     conn.err, unreported);
        }
        lastReport = now;
        unreported = 0;
      } else {
        ++unreported;
      }
      if (token.stop_requested()) continue;
      retry = retry.count() == 0 ? kAcceptRetryFirst : std::min(2 * retry, kAcceptRetryMost);
      PauseFor(retry, token);
      continue;
    }
    retry = std::chrono::milliseconds(0);
    std::shared_ptr<pipes::Conn> accepted = std::move(conn.value);
    serving_->tasks.Start([this, accepted, tag, token] { serveConnection(*accepted, tag, token); });
  }
  Log->Info(tag, "Main context has been cancelled. Stop zendrels server pipe");
  close_listener();
  // Every connection ends at once on the fired token, except a shutdown request, which
  // ends the process itself.
  serving_->tasks.JoinAll();
  return nullptr;
}

void ZendrelsServer::serveConnection(pipes::Conn& conn, const std::string& tag,
                                     std::stop_token token) {
  if (peerAllowed(conn, tag)) handleRequest(conn, tag, token);
  conn.DiscardPending(kDiscardLimit);
  conn.Close();
}

bool ZendrelsServer::peerAllowed(pipes::Conn& conn, const std::string& tag) {
  if (!Cfg()->EnableSecDescOnNamedPipe) return true;
  auto peer = conn.Peer();
  if (!peer) {
    Log->Warn(tag, "rejected connection: peer credentials unavailable: %v", peer.err);
    return false;
  }
  if (peer.value.uid == 0 || peer.value.uid == ::getuid()) return true;
  Log->Warn(tag, "rejected connection from uid %d pid %d", peer.value.uid, peer.value.pid);
  return false;
}

Err ZendrelsServer::reportListenFailure(const Err& createErr, const std::string& tag) {
  Log->Error(tag, "Unable to fetch Data", "Error while creating pipe %v:", createErr);
  auto conn = pipes::DialPipe(PluginToAgentPipe, kDialTimeout, main_token_);
  if (conn) {
    auto resp = protocol::sendRequest(Cfg()->AgentPath.Data, createErr->Error(), *conn.value,
                                      "/errors", {}, tag, protocol::kResponseReadTimeout);
    Log->Info(tag, "Sent error to agentCore: %+v, got response: %+v", resp.err, resp.value);
    if (Err err = conn.value->Close()) {
      Log->Error(tag, "Pipe Error", "error occured while closing pipe: %s", err);
    }
  }
  return createErr;
}

void ZendrelsServer::handleRequest(pipes::Conn& conn, const std::string& tag,
                                   std::stop_token token) {
  protocol::ConnStream stream(conn, protocol::kRequestReadTimeout, protocol::kResponseWriteTimeout);
  protocol::serverHTTP s(stream, stream);
  // A stop ends reading and writing at once, whatever the peer does.
  std::optional<std::stop_callback<std::function<void()>>> abort;
  abort.emplace(token, std::function<void()>([&conn] { conn.Abort(); }));

  auto req = s.ReceiveHead();
  if (token.stop_requested()) return;
  if (!req) {
    if (protocol::IsEOF(req.err)) return;
    if (IsTimeout(req.err)) {
      Log->Debug(
          tag, "no complete request within %v, closing connection",
          std::chrono::duration_cast<std::chrono::seconds>(protocol::kRequestReadTimeout).count());
      return;
    }
    sendErrorResponse(stream, 500, std::nullopt, exception::New("ErrZendrelsMsgListener", req.err),
                      tag);
    return;
  }

  // The head decides the route; of the routes only WMI reads the body.
  const auto cfg = Cfg();
  const bool shutdown = req.value.Path == cfg->PluginPath.Shutdown;
  std::optional<protocol::Response> resp;
  Err err;
  if (!shutdown && req.value.Path == cfg->PluginPath.WMI) {
    auto body = s.ReceiveBody();
    if (token.stop_requested()) return;
    if (!body) {
      std::tie(resp, err) = WMI::BodyUnreadable(body.err);
    } else {
      req.value.Body = std::move(body.value);
    }
  }
  if (!err) {
    const auto ticket = serving_->turns.Take();
    if (!serving_->turns.Wait(ticket, token)) return;
    // The shutdown handler fires the token itself; its answer must still go out.
    if (shutdown) abort.reset();
    std::tie(resp, err) = handleRoute(req.value, tag);
    serving_->turns.Done();
  }
  if (err) Log->Debug(tag, "%s", err->Error());
  if (!resp) {
    // No route: still a well-formed answer, and the server goes on.
    sendErrorResponse(stream, 404, std::nullopt,
                      Errorf("no route for path %q", EchoedPath(req.value.Path)), tag);
    return;
  }
  if (Err werr = s.SendResponse(*resp)) {
    Log->Error(tag, "Unable to fetch Data", "Error while sending response to AC %v:", werr);
  }
  if (shutdown) {
    std::fflush(stdout);
    std::_Exit(0);
  }
}

std::pair<std::optional<protocol::Response>, Err> ZendrelsServer::handleRoute(
    const protocol::Request& req, const std::string&) {
  const auto cfg = Cfg();
  const auto& paths = cfg->PluginPath;
  if (req.Path == paths.Shutdown) {
    auto [resp, err] = NewShutdown(CancelFunc, cfg, GlobalWait, LocalWait).Handle(req);
    return {std::move(resp), err};
  }
  if (req.Path == paths.WMI) {
    auto [resp, err] = NewWMI(CancelFunc, cfg).Handle(req);
    return {std::move(resp), err};
  }
  if (req.Path == paths.ReloadConfig) {
    auto [resp, err] = NewReload(ReloadChan, main_token_).Handle(req);
    return {std::move(resp), err};
  }
  return {std::nullopt, nullptr};
}

void ZendrelsServer::sendErrorResponse(protocol::Stream& out, int status,
                                       std::optional<protocol::Response> resp, const Err& err,
                                       const std::string& tag) {
  protocol::Response r = resp ? std::move(*resp) : protocol::Response{};
  if (!resp) r.Status = 200;
  protocol::SetError(r, status, err);
  protocol::serverHTTP writer(out, out);
  if (Err werr = writer.SendResponse(r)) {
    Log->Error(tag, "Unable to fetch Data", "Error while sending response: %v", werr);
  }
}

}  // namespace zendrels::host
