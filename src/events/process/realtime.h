#pragma once
// Process starts and ends as they happen: a reader of the process connector that reports
// watched processes at once, and the record of what has been reported that it shares with
// the poll, so that each start and each end reaches the agent once whichever side sees it
// first.

#include <cstdint>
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
// A report is decided and published under the lock, so reports reach the agent in the
// order they were decided.
class ReportLedger {
 public:
  using Mark = std::uint64_t;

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

  std::size_t ReportedLocked() const { return last_.size(); }
  std::size_t EndedKeptLocked() const { return ended_.size(); }

 private:
  std::mutex mu_;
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
};

// The connector reader of one watcher: a task of its own that lives as long as the object
// (and no longer than `generation`).
class RealtimeReports {
 public:
  struct Setup {
    ReportLedger* ledger = nullptr;
    EventChannel* out = nullptr;
    NameSet names;
    std::string procRoot = "/proc";
    std::string eventName;
    std::string tag;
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

  Setup setup_;
  logger::LogPtr log_;
  std::unique_ptr<ProcConnector> conn_;
  UniqueFd wake_;  // eventfd: readable once the reader is told to stop
  mutable std::mutex countsMu_;
  RealtimeCounts counts_;
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> onGeneration_;
};

// The "Name" line of one process's status file under `procRoot`; false when the file cannot
// be read (the process is gone).
bool ReadProcessName(const std::string& procRoot, std::int32_t pid, std::string& name);
// The target of its exe link; empty when it cannot be read.
std::string ReadProcessExe(const std::string& procRoot, std::int32_t pid);

}  // namespace zendrels::events::process
