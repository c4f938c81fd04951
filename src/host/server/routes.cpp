#include "host/server/routes.h"

#include <chrono>
#include <thread>

#include "events/watcher.h"
#include "host/logger_setup.h"

namespace zendrels::host {
namespace {
constexpr std::string_view kTag = "zendrels-plugin";
constexpr auto kShutdownGrace = std::chrono::seconds(2);
}  // namespace

Reload::Reload(ReloadQueue& q, std::stop_token stop)
    : reloadCh(q), log(logger::Get()), stop_(std::move(stop)) {}

RouteResult Reload::Handle(const protocol::Request&) {
  log->Info(kTag, "Received newConfig reload call");
  auto loaded = config::ReloadConfig(kTag);
  // Nothing is queued on failure, so the running generation carries on undisturbed.
  if (!loaded) {
    return {CreateResponseBody(loaded.err->Error(), "/errors", 500), loaded.err};
  }
  if (Err err = UpdateLoggerFrom(*loaded.value)) {
    log->Error(kTag, "Unable to Parse Data", "Logger newConfig update failed %+v", err);
  }
  // Must follow ReloadConfig, because startClient reads the holder once it takes this item.
  // "RELOADED" therefore means queued, not that the watchers have restarted.
  reloadCh.Put(std::monostate{}, stop_);
  log->Info(kTag, "Send response after reload");
  return {CreateResponseBody("RELOADED", "", 200), nullptr};
}

Shutdown::Shutdown(std::function<void()> s, config::ConfigPtr c, WaitGroup& w, WaitGroup& lw)
    : cfg(std::move(c)), log(logger::Get()), stop(std::move(s)), wg(w), localwg(lw) {}

RouteResult Shutdown::Handle(const protocol::Request&) {
  log->Info(kTag, "Received shutdown call, waiting for graceful shutdown");
  // Held from before the stop until the grace period is over, so a waiter on wg cannot finish in
  // between.
  wg.Add(1);
  stop();
  // The agent expects the answer only after the watchers had their time to stop.
  std::this_thread::sleep_for(kShutdownGrace);
  wg.Done();
  return {CreateResponseBody("STOP NOW", "", 200), nullptr};
}

WMI::WMI(std::function<void()> s, config::ConfigPtr c)
    : cfg(std::move(c)), log(logger::Get()), stop(std::move(s)) {}

RouteResult WMI::BodyUnreadable(const Err& err) {
  logger::Get()->Error(kTag, "Unable to fetch Data",
                       "Failed to read AC request on path /zendrels/wmi. Err : %v", err);
  return {CreateResponseBody("rqst not read", "/errors", 500), err};
}

RouteResult WMI::Handle(const protocol::Request& req) {
  // Read in place: a body may be as large as the request limit allows.
  static const std::string kNoBody;
  const std::string& query = req.Body ? *req.Body : kNoBody;
  log->Info(kTag, "Received wmi query  : %s", Outside(query));
  events::LinuxEventWatcher watcher(cfg);
  auto result = watcher.RunWMIQuery(query);
  if (!result) {
    log->Error(kTag, "Unable to fetch Data", "WMI query %s failed. Err : %v", Outside(query),
               Outside(result.err));
    return {CreateResponseBody(result.err->Error(), "/errors", 500), result.err};
  }
  return {CreateResponseBody(result.value, "/wmi", 200), nullptr};
}

}  // namespace zendrels::host
