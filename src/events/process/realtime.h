#pragma once
// Process starts and ends as they happen: a reader of the process connector that reports
// watched processes at once, and the record of what has been reported that it shares with
// the poll, so that each start and each end reaches the agent once whichever side sees it
// first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/base/errors.h"
#include "common/base/unique_fd.h"
#include "common/logger/logger.h"
#include "events/process/proc_connector.h"
#include "events/process/util.h"

namespace zendrels::events::process {

// The watched processes last reported as running. The poll compares the table with it as
// it always has; the connector reader adds and removes single processes between polls.
//
// With the connector, reports are decided under the lock but not published there: they
// wait in a bounded queue of the ledger's own until the publisher takes them, so neither
// the reader nor the poll ever waits on the agent while it holds the lock. The queue keeps
// the order of decision for each process id; when it grows past its bound, the oldest
// waiting reports are taken back (folded): the ledger returns to what the agent was
// really told, and the next poll reports whatever the table still shows.
class ReportLedger {
 public:
  using Mark = std::uint64_t;

  // Reports at most this many waiting; past it the oldest are folded.
  static constexpr std::size_t kQueueBound = 8192;

  struct Taken {
    ProcessList batch;  // stops before starts; no process id twice
    // Nonzero when a burst of folding has just ended (the queue ran empty, or a minute
    // passed since the burst began): how many reports it folded, for one warning.
    std::uint64_t burstFolded = 0;
  };

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // Taken before the poll reads the table: changes the connector makes after it are newer
  // than the table and must not be undone by it.
  Mark Begin();

  // The poll's difference between the reported processes and `current` (the filtered
  // table read after `mark`), made the new reported state when not empty. Without
  // connector changes this is exactly DiffLastAndCurrentSnapshot and its bookkeeping.
  ProcessList ReconcileLocked(ProcessList current, Mark mark);

  // The connector saw `p` start with a watched name: true when it is news.
  bool StartedLocked(const performance::PerformanceProcess& p);
  // The connector saw `pid` end: its stop record when it had been reported.
  std::optional<performance::PerformanceProcess> EndedLocked(std::int32_t pid);
  // The connector saw a new process take `pid`.
  void ForkedLocked(std::int32_t pid);

  // Puts decided reports behind those waiting, folding the oldest past the bound.
  void QueueLocked(ProcessList reports);
  // Waits up to `wait` (less when the token fires) for waiting reports and takes the
  // oldest of them, at most `max`, as one batch: a report whose process id is already in
  // the batch, and every later one of that id, waits for the next batch. With a `window`,
  // the batch is taken once the oldest report has waited that long (or `max` wait), so
  // the reports of a burst go out together.
  Taken Take(std::size_t max, std::chrono::milliseconds wait, std::stop_token token,
             std::chrono::milliseconds window = std::chrono::milliseconds(0));

  std::size_t ReportedLocked() const { return last_.size(); }
  std::size_t EndedKeptLocked() const { return ended_.size(); }
  std::size_t WaitingLocked() const { return pending_.size(); }
  std::uint64_t FoldedLocked() const { return foldedTotal_; }
  // Closes a burst of folding still open: how many it folded.
  std::uint64_t EndBurstLocked();
  void SetQueueBound(std::size_t bound) {
    std::lock_guard lk(mu_);
    bound_ = bound;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    performance::PerformanceProcess report;
    Clock::time_point queued;
  };

  void foldLocked(std::size_t n);

  std::mutex mu_;
  std::condition_variable_any queued_;
  std::deque<Waiting> pending_;
  std::size_t bound_ = kQueueBound;
  // How many waiting reports end the taker's gathering early: the queue wakes it only when
  // it stops being empty or reaches this, not at every report.
  std::size_t wakeAt_ = 1;
  std::uint64_t foldedTotal_ = 0;
  std::uint64_t foldedBurst_ = 0;
  Clock::time_point burstBegan_;
  // Processes whose stop was folded and that are listed as running again until a poll or
  // a new process of their id stops them.
  std::unordered_set<std::int32_t> reinstated_;
  Mark seq_ = 0;
  std::map<std::int32_t, performance::PerformanceProcess> last_;
  // Reported by the connector, with the change count when it was: a poll whose table is
  // older must neither stop nor start them again.
  std::unordered_map<std::int32_t, Mark> born_;
  // Ended by the connector while a table may still list them (read before the end, or the
  // process not yet reaped). Kept until a poll no longer sees the id or a new process
  // takes it.
  std::unordered_set<std::int32_t> ended_;
};

struct RealtimeCounts {
  std::uint64_t execs = 0;
  std::uint64_t exits = 0;
  std::uint64_t nameUnread = 0;  // gone before its name could be read
  std::uint64_t overflows = 0;
  std::uint64_t reports = 0;  // events queued
  std::uint64_t folded = 0;   // reports left to the poll when too many waited
};

// The connector reader of one watcher and the publisher of its ledger's queue: two tasks
// that live as long as the object (and no longer than `generation`). The reader never
// waits on the publisher: it reads each new process's name the moment it hears of it.
class RealtimeReports {
 public:
  struct Setup {
    ReportLedger* ledger = nullptr;
    EventChannel* out = nullptr;
    NameSet names;
    std::string procRoot = "/proc";
    std::string eventName;
    std::string tag;
    // Reports gather this long before they go out together; zero sends whatever waits.
    std::chrono::milliseconds window{0};
  };

  // Subscribes and starts the reader; the error says why it cannot.
  static Result<std::unique_ptr<RealtimeReports>> Start(Setup setup, std::stop_token generation);
  ~RealtimeReports();  // stops and joins the reader, then closes the socket
  RealtimeReports(const RealtimeReports&) = delete;
  RealtimeReports& operator=(const RealtimeReports&) = delete;

  RealtimeCounts Counts() const;

 private:
  RealtimeReports(Setup setup, std::unique_ptr<ProcConnector> conn, UniqueFd wake);
  void Run(std::stop_token token);
  // The publisher: hands what waits in the ledger's queue to the delivery, one batch per
  // event, and is the only one that waits for the agent.
  void Publish(std::stop_token token);

  Setup setup_;
  logger::LogPtr log_;
  std::unique_ptr<ProcConnector> conn_;
  UniqueFd wake_;  // eventfd: readable once the reader is told to stop
  mutable std::mutex countsMu_;
  RealtimeCounts counts_;
  std::jthread publisher_;
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> onGeneration_;
};

// The "Name" line of one process's status file under `procRoot`; false when the file cannot
// be read (the process is gone).
bool ReadProcessName(const std::string& procRoot, std::int32_t pid, std::string& name);
// The target of its exe link; empty when it cannot be read.
std::string ReadProcessExe(const std::string& procRoot, std::int32_t pid);

}  // namespace zendrels::events::process
