#include "host/server/server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/base/exception.h"
#include "host/server/routes.h"

namespace zendrels::host {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(60);
// Grants the system account alone; the agent expects it whenever access is restricted.
constexpr std::string_view kSystemOnlyDescriptor = "D:P(A;OICI;GA;;;SY)";

bool IsTimeout(const Err& err) {
  return err && err->Error().find("i/o timeout") != std::string::npos;
}

}  // namespace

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
                               std::string agentToPluginPipe, ReloadQueue& reloadChan)
    : Cfg_(std::move(cfg)),
      Log(std::move(log)),
      CancelFunc(std::move(cancel)),
      GlobalWait(globalWait),
      LocalWait(localWait),
      PluginToAgentPipe(std::move(pluginToAgentPipe)),
      AgentToPluginPipe(std::move(agentToPluginPipe)),
      ReloadChan(reloadChan) {}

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
  const bool restricted = Cfg()->EnableSecDescOnNamedPipe;
  if (restricted) pc.SecurityDescriptor = std::string(kSystemOnlyDescriptor);
  auto created = pipes::CreatePipe(AgentToPluginPipe, pc);
  if (!created) return reportListenFailure(created.err, tag);
  if (restricted) {
    if (Err err = created.value->RestrictToOwner()) {
      Log->Error(tag, "Pipe Error", "error occured while restricting pipe: %s", err);
    }
  }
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

  while (!token.stop_requested()) {
    auto conn = listener->Accept();
    if (!conn) {
      Log->Error(tag, "Unable to fetch Data", "Error while accepting request from AC %v:", conn.err);
      continue;
    }
    if (peerAllowed(*conn.value, tag)) handleRequest(*conn.value, tag);
    conn.value->Close();
  }
  Log->Info(tag, "Main context has been cancelled. Stop zendrels server pipe");
  close_listener();
  return nullptr;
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
  auto conn = pipes::DialPipe(PluginToAgentPipe, kDialTimeout);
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

void ZendrelsServer::handleRequest(pipes::Conn& conn, const std::string& tag) {
  protocol::ConnStream stream(conn, protocol::kRequestReadTimeout);
  auto srv = std::make_unique<protocol::serverHTTP>(stream, stream);
  protocol::serverHTTP& s = *srv;
  server = std::move(srv);

  auto req = s.ReceiveRequest();
  if (!req) {
    if (protocol::IsEOF(req.err)) return;
    if (IsTimeout(req.err)) {
      Log->Debug(tag, "no complete request within %v, closing connection",
                 std::chrono::duration_cast<std::chrono::seconds>(protocol::kRequestReadTimeout).count());
      return;
    }
    sendErrorResponse(stream, 500, std::nullopt,
                      exception::New("ErrZendrelsMsgListener", req.err), tag);
    return;
  }

  auto [resp, err] = handleRoute(req.value, tag);
  if (err) Log->Debug(tag, "%s", err->Error());
  if (!resp) {
    // No route: still a well-formed answer, and the server goes on.
    sendErrorResponse(stream, 404, std::nullopt,
                      Errorf("no route for path %q", req.value.Path), tag);
    return;
  }
  if (Err werr = s.SendResponse(*resp)) {
    Log->Error(tag, "Unable to fetch Data", "Error while sending response to AC %v:", werr);
  }
  if (req.value.Path == Cfg()->PluginPath.Shutdown) {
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
