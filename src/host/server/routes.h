#pragma once
// The three control routes the agent can call.

#include <functional>
#include <stop_token>
#include <utility>

#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "host/protocol/protocol.h"
#include "host/server/server.h"
#include "model/config/config.h"

namespace zendrels::host {

using RouteResult = std::pair<protocol::Response, Err>;

class Reload {
 public:
  // `stop` ends a wait on a full queue once the process is stopping.
  Reload(ReloadQueue& reloadCh, std::stop_token stop);
  RouteResult Handle(const protocol::Request& req);

 private:
  ReloadQueue& reloadCh;
  logger::LogPtr log;
  std::stop_token stop_;
};

class Shutdown {
 public:
  Shutdown(std::function<void()> stop, config::ConfigPtr cfg, WaitGroup& wg, WaitGroup& localwg);
  RouteResult Handle(const protocol::Request& req);

 private:
  config::ConfigPtr cfg;
  logger::LogPtr log;
  std::function<void()> stop;
  WaitGroup& wg;
  // Held for the route's contract; shutdown ends the process without waiting on it.
  [[maybe_unused]] WaitGroup& localwg;
};

class WMI {
 public:
  WMI(std::function<void()> stop, config::ConfigPtr cfg);
  RouteResult Handle(const protocol::Request& req);
  // The answer when the request's body could not be read, and its log line.
  static RouteResult BodyUnreadable(const Err& err);

 private:
  config::ConfigPtr cfg;
  logger::LogPtr log;
  std::function<void()> stop;
};

inline Reload NewReload(ReloadQueue& q, std::stop_token stop) {
  return Reload(q, std::move(stop));
}
inline Shutdown NewShutdown(std::function<void()> stop, config::ConfigPtr cfg, WaitGroup& wg,
                            WaitGroup& localwg) {
  return Shutdown(std::move(stop), std::move(cfg), wg, localwg);
}
inline WMI NewWMI(std::function<void()> stop, config::ConfigPtr cfg) {
  return WMI(std::move(stop), std::move(cfg));
}

}  // namespace zendrels::host
