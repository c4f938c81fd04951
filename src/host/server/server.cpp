#include "host/server/server.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <utility>

#include "common/base/exception.h"
#include "common/base/format.h"
#include "common/base/memory.h"
#include "common/base/sleep.h"
#include "common/base/throttle.h"
#include "common/sync/timer_service.h"
#include "host/server/routes.h"
#include "host/server/status_route.h"

namespace zendrels::host {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(60);
// Grants the system account alone; the agent expects it whenever access is restricted.
constexpr std::string_view kSystemOnlyDescriptor = "D:P(A;OICI;GA;;;SY)";
// Connections read and answered at once; beyond that, the one waiting longest for the
// rest of its request is closed to make room.
constexpr std::size_t kMaxConnections = 64;
// The agent writes its request as soon as it is connected: a connection that has sent
// nothing for this long is given up, well before the budget of a whole request.
constexpr auto kFirstByteBudget = std::chrono::seconds(5);
// How often a connection waiting for a place looks again even when nothing was heard.
constexpr auto kRoomLook = std::chrono::milliseconds(50);
// Refused peers and connections closed for room are reported once a second at most.
constexpr auto kReportEvery = std::chrono::seconds(1);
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

std::string EchoedPath(const std::string& path) {
  // One named result, built in place: GCC 12 takes the move of a short string out of
  // `substr() + "..."` for an overflow (-Warray-bounds).
  std::string echoed(path, 0, kEchoedPathLimit);
  if (path.size() > kEchoedPathLimit) echoed += "...";
  return echoed;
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

// Once the last connection of a burst is gone, what its requests held goes back to the
// kernel: a moment later, so that a run of single requests costs one trim, not one each.
constexpr auto kTrimAfterBurst = std::chrono::milliseconds(200);
std::atomic<bool> trimPending{false};

void TrimSoon() {
  if (trimPending.exchange(true)) return;
  TimerService::Process().After(kTrimAfterBurst, [] {
    trimPending = false;
    ReleaseFreeMemory();
  });
}

// Bytes the peer sent that no one has read yet; 1 when that cannot be told, so that such a
// connection is never the one closed on a guess.
std::size_t Unread(const pipes::Conn& conn) {
  int n = 0;
  if (::ioctl(conn.Fd(), FIONREAD, &n) != 0 || n < 0) return 1;
  return static_cast<std::size_t>(n);
}

// The connection tasks: at most kMaxConnections hold a place at once, each joined after
// it ended (or at the latest when this set goes). Starting one never waits: when every
// place is held, the oldest connection that is waiting for input with nothing unread is
// closed and gives its place up at once (its task ends a moment later). So only a peer
// that sent nothing, or whose request is still incomplete once everything it sent has
// been read, loses its place; a request that waits whole in the socket is served.
class ConnectionTasks {
 public:
  enum class Admission { kStarted, kMadeRoom, kNoRoom, kNotStarted };

  ~ConnectionTasks() { JoinAll(); }

  void JoinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    all.clear();  // joins
  }

  // Runs fn(place) for conn in a task of its own, then drops what input is left and
  // closes conn. See ConnectionPlace for what fn reports through place.
  Admission Start(std::shared_ptr<pipes::Conn> conn, std::function<void(ConnectionPlace&)> fn) {
    reap();
    std::lock_guard lock(mu_);
    Admission how = Admission::kStarted;
    if (holding_ >= kMaxConnections) {
      // Tasks are kept in the order they were accepted: the first idle one has waited
      // longest.
      auto oldest = std::find_if(tasks_.begin(), tasks_.end(), [](const Task& t) {
        return !t.leaving && !t.evicted && !t.read && t.waiting && Unread(*t.conn) == 0;
      });
      if (oldest == tasks_.end()) return Admission::kNoRoom;
      oldest->evicted = true;
      --holding_;
      oldest->conn->Abort();
      how = Admission::kMadeRoom;
    }
    ++holding_;
    Task& task = tasks_.emplace_back(*this);
    task.conn = std::move(conn);
    auto started = StartThread([this, fn = std::move(fn), &task] {
      fn(task);
      bool last = false;
      {
        // From here on the connection is no one else's to close: the descriptor goes, and
        // its number may soon name another connection.
        std::lock_guard lock(mu_);
        task.leaving = true;
        if (!task.evicted) --holding_;
        last = holding_ == 0;
        changed();
      }
      task.conn->DiscardPending(kDiscardLimit);
      task.conn->Close();
      if (last) TrimSoon();
      std::lock_guard lock(mu_);
      task.done = true;
    });
    if (!started) {
      // The place goes back at once; the caller closes the connection unanswered.
      --holding_;
      tasks_.pop_back();
      startErr_ = started.err;
      return Admission::kNotStarted;
    }
    task.thread = std::move(started.value);
    return how;
  }

  // After kNoRoom: waits until a place may have come free (a task left, or began to wait
  // for input), at most d; false when the token fired.
  bool WaitForRoom(std::stop_token token, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    const std::uint64_t seen = changes_;
    cv_.wait_for(lock, token, d, [&] { return changes_ != seen; });
    return !token.stop_requested();
  }

  // Why the last kNotStarted happened.
  Err LastStartError() {
    std::lock_guard lock(mu_);
    return startErr_;
  }

 private:
  struct Task final : ConnectionPlace {
    explicit Task(ConnectionTasks& owner) : owner(owner) {}
    bool Waiting() override {
      std::lock_guard lock(owner.mu_);
      waiting = true;
      owner.changed();
      return !evicted;
    }
    bool GotInput() override {
      std::lock_guard lock(owner.mu_);
      waiting = false;
      return !evicted;
    }
    bool RequestRead() override {
      std::lock_guard lock(owner.mu_);
      waiting = false;
      read = !evicted;
      return read;
    }

    ConnectionTasks& owner;
    std::jthread thread;
    std::shared_ptr<pipes::Conn> conn;
    bool waiting = true;   // in a wait for input (or not yet reading): may be closed for room
    bool read = false;     // the request is read: the connection keeps its place
    bool evicted = false;  // closed to make room; no longer holds a place
    bool leaving = false;  // its request is over; the connection is being closed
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

  // Caller holds mu_.
  void changed() {
    ++changes_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t changes_ = 0;
  std::size_t holding_ = 0;  // tasks that hold a place: neither ended nor closed for room
  std::list<Task> tasks_;
  Err startErr_;
};

// Reads the request through the connection's place: every wait for input is announced, so
// that room is made only from a connection that is waiting with nothing unread.
class PlacedStream final : public protocol::Stream {
 public:
  PlacedStream(pipes::Conn& conn, ConnectionPlace& place, std::chrono::milliseconds readBudget,
               std::chrono::milliseconds writeBudget)
      : conn_(conn), place_(place), budget_(readBudget), inner_(conn, readBudget, writeBudget) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    const auto now = std::chrono::steady_clock::now();
    if (!deadline_) deadline_ = now + budget_;
    if (!place_.Waiting()) return ClosedForRoom();
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), *deadline_ - now);
    auto ready = conn_.WaitReadable(std::chrono::ceil<std::chrono::milliseconds>(left));
    if (!place_.GotInput()) return ClosedForRoom();
    if (!ready) return ready.err;
    return inner_.Read(buf, n);  // keeps the budget: a wait that ran out ends here
  }
  Err Write(std::string_view data) override { return inner_.Write(data); }

  static const Err& ClosedForRoom() {
    static const Err err = MakeError("connection closed to make room");
    return err;
  }

 private:
  pipes::Conn& conn_;
  ConnectionPlace& place_;
  std::chrono::milliseconds budget_;
  protocol::ConnStream inner_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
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
  auto client = StartThread([this, token, registry, tag] { startClient(token, registry, tag); });
  if (!client) {
    // Nothing would be watched, and no one would close the listener at the stop: the
    // process ends, and the agent starts it again.
    GlobalWait.Done();
    Log->Error(tag, "Process error", "client task not started: %v", client.err);
    return client.err;
  }
  client_task_ = std::move(client.value);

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
  // Each kind of trouble a flood can bring costs one line a second, with the count.
  Throttle acceptFailed(kAcceptReportEvery);
  Throttle refused(kReportEvery);
  Throttle evicted(kReportEvery);
  Throttle noRoom(kReportEvery);
  Throttle notStarted(kReportEvery);
  while (!token.stop_requested()) {
    auto conn = listener->Accept();
    if (!conn) {
      const auto n = acceptFailed.Count(std::chrono::steady_clock::now(), token.stop_requested());
      if (n == 1) {
        Log->Error(tag, "Unable to fetch Data",
                   "Error while accepting request from AC %v:", conn.err);
      } else if (n > 1) {
        Log->Error(tag, "Unable to fetch Data",
                   "Error while accepting request from AC %v: (%d more since the last report)",
                   conn.err, n - 1);
      }
      if (token.stop_requested()) continue;
      retry = retry.count() == 0 ? kAcceptRetryFirst : std::min(2 * retry, kAcceptRetryMost);
      SleepFor(retry, token);
      continue;
    }
    retry = std::chrono::milliseconds(0);
    std::shared_ptr<pipes::Conn> accepted = std::move(conn.value);
    // A refused peer is turned away here, before it could take a place.
    if (auto who = peerRefused(*accepted)) {
      accepted->Close();
      if (const auto n = refused.Count(); n == 1) {
        Log->Warn(tag, "rejected connection from %s", *who);
      } else if (n > 1) {
        Log->Warn(tag, "rejected connection from %s (%d more since the last report)", *who, n - 1);
      }
      continue;
    }
    auto serve = [this, accepted, tag, token](ConnectionPlace& place) {
      handleRequest(*accepted, place, tag, token);
    };
    auto how = serving_->tasks.Start(accepted, serve);
    // Every place holds a connection with input still unread or a whole request: those
    // end soon, so this one waits for a place instead of being closed unanswered. A peer
    // that floods meanwhile waits in the listen queue.
    const auto roomBy = std::chrono::steady_clock::now() + kFirstByteBudget;
    while (how == ConnectionTasks::Admission::kNoRoom &&
           std::chrono::steady_clock::now() < roomBy &&
           serving_->tasks.WaitForRoom(token, kRoomLook)) {
      how = serving_->tasks.Start(accepted, serve);
    }
    if (how == ConnectionTasks::Admission::kMadeRoom) {
      if (const auto n = evicted.Count()) {
        Log->Warn(tag,
                  "all %d connection places taken: closed %d connection(s) that had not sent a "
                  "whole request, to make room",
                  kMaxConnections, n);
      }
    } else if (how == ConnectionTasks::Admission::kNotStarted) {
      accepted->Close();
      if (const auto n = notStarted.Count()) {
        Log->Error(tag, "Process error",
                   "connection task not started, closed %d connection(s) unanswered: %v", n,
                   serving_->tasks.LastStartError());
      }
    } else if (how == ConnectionTasks::Admission::kNoRoom) {
      accepted->Close();
      if (const auto n = noRoom.Count()) {
        Log->Warn(tag,
                  "all %d connection places hold whole requests: closed %d new connection(s) "
                  "unanswered",
                  kMaxConnections, n);
      }
    }
  }
  Log->Info(tag, "Main context has been cancelled. Stop zendrels server pipe");
  close_listener();
  // Every connection ends at once on the fired token, except a shutdown request, which
  // ends the process itself.
  serving_->tasks.JoinAll();
  return nullptr;
}

std::optional<std::string> ZendrelsServer::peerRefused(pipes::Conn& conn) {
  if (!Cfg()->EnableSecDescOnNamedPipe) return std::nullopt;
  auto peer = conn.Peer();
  if (!peer) return Sprintf("a peer whose credentials are unavailable (%v)", peer.err);
  if (peer.value.uid == 0 || peer.value.uid == ::getuid()) return std::nullopt;
  return Sprintf("uid %d pid %d", peer.value.uid, peer.value.pid);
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

void ZendrelsServer::handleRequest(pipes::Conn& conn, ConnectionPlace& place,
                                   const std::string& tag, std::stop_token token) {
  // A stop ends reading and writing at once, whatever the peer does.
  std::optional<std::stop_callback<std::function<void()>>> abort;
  abort.emplace(token, std::function<void()>([&conn] { conn.Abort(); }));

  if (!place.Waiting()) return;
  auto readable = conn.WaitReadable(kFirstByteBudget);
  if (!place.GotInput() || token.stop_requested()) return;
  if (readable && !readable.value) {
    Log->Debug(tag, "nothing received within %d s, closing connection",
               std::chrono::duration_cast<std::chrono::seconds>(kFirstByteBudget).count());
    return;
  }
  // The whole-request budget starts with the first read, once input is there.
  PlacedStream stream(conn, place, protocol::kRequestReadTimeout, protocol::kResponseWriteTimeout);
  protocol::serverHTTP s(stream, stream);
  auto req = s.ReceiveHead();
  if (token.stop_requested()) return;
  if (!req) {
    // A connection closed to make room ends here, unanswered, whatever its read gave.
    if (!place.RequestRead()) return;
    if (protocol::IsEOF(req.err)) return;
    if (pipes::IsTimeout(req.err)) {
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
    // A body that trickles in may be closed to make room as a head may.
    auto body = s.ReceiveBody();
    if (token.stop_requested() || !place.RequestRead()) return;
    if (!body) {
      std::tie(resp, err) = WMI::BodyUnreadable(body.err);
    } else {
      req.value.Body = std::move(body.value);
    }
  } else if (!place.RequestRead()) {
    return;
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
  if (!paths.Status.empty() && req.Path == paths.Status) return {StatusResponse(), nullptr};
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
