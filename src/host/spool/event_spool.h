#pragma once
// Events the agent could not take, kept on disk and delivered later by a task of their
// own. The spool belongs to the process: a reload leaves it alone, a stop leaves its files
// for the next start.
//
// While it holds events, every new event goes behind them rather than to the agent, so
// the agent receives each source's events in the order they happened.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/throttle.h"
#include "common/logger/logger.h"
#include "host/spool/spool.h"

namespace zendrels::spool {

// Everything needed to send an event exactly as it would have gone the first time.
struct SpooledEvent {
  std::string eventType;  // names the event in log lines only
  std::string target;     // the agent's data path
  std::string data;
  std::string brokerPath;
  std::vector<std::string> pluginPaths;
  std::string txnID;
};

std::string Encode(const SpooledEvent& ev);
std::optional<SpooledEvent> Decode(std::string_view bytes);

// The bound of a spool in MB: a whole number from 1 to this (1 TiB).
inline constexpr std::int64_t kMaxSpoolMB = std::int64_t{1} << 20;

// Delivery back-off: the first pause, and the most it doubles to.
inline constexpr std::chrono::milliseconds kRetryFirst{1000};
inline constexpr std::chrono::milliseconds kRetryMost{30'000};

class EventSpool {
 public:
  // Sends one event; true when the agent answered, whatever the status. Must end soon
  // after its token fires.
  using Deliver = std::function<bool(const SpooledEvent&, std::stop_token)>;

  // Opens the spool in dir, bounded to maxMB megabytes (1..kMaxSpoolMB), and starts its
  // delivery task.
  static Result<std::shared_ptr<EventSpool>> Open(const std::string& dir, std::int64_t maxMB,
                                                  Deliver deliver, logger::LogPtr log,
                                                  std::string tag);
  EventSpool(std::unique_ptr<Spool> spool, Deliver deliver, logger::LogPtr log, std::string tag);
  ~EventSpool();  // stops and joins the delivery task; the files stay
  EventSpool(const EventSpool&) = delete;
  EventSpool& operator=(const EventSpool&) = delete;

  // True while events wait: a new event must then be kept, not sent.
  bool Holding() const { return !spool_->Empty(); }
  // Keeps an event for later delivery: written to the spool when this returns (a kill
  // loses nothing), flushed by the spool's writer task. A failure to store it, or an event
  // larger than the bound, is logged and the event dropped.
  void Keep(const SpooledEvent& ev, const std::string& tag);
  // Ends the delivery task (at the stop of the process); Keep still works.
  void Stop();

  Spool& Queue() { return *spool_; }

 private:
  void drain(std::stop_token stop);

  std::unique_ptr<Spool> spool_;
  Deliver deliver_;
  logger::LogPtr log_;
  std::string tag_;
  std::mutex drops_mu_;
  Throttle drops_{kDropLineEvery};  // guarded by drops_mu_
  std::jthread task_;
};

}  // namespace zendrels::spool
