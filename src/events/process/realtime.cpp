#include "events/process/realtime.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "common/base/time.h"
#include "events/process/proc_table.h"
#include "events/process/process.h"

namespace zendrels::events::process {

using performance::PerformanceProcess;

namespace {

// Bounds every wait of the reader, so a lost wake-up costs at most this much.
constexpr std::chrono::milliseconds kReadWait{250};
// Datagrams read and decided as one batch at most.
constexpr std::size_t kBatchDatagrams = 512;
// Records in one event at most: a backlog goes out in few events, each well below what
// the agent reads in one request.
constexpr std::size_t kBatchRecords = 1024;
// A burst of folding that never lets the queue run empty is still warned about this often.
constexpr std::chrono::seconds kFoldWarnEvery{60};

ssize_t ReadRetry(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

bool ReadProcessName(const std::string& procRoot, std::int32_t pid, std::string& name) {
  const std::string path = procRoot + "/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[512];
  const ssize_t got = ReadRetry(fd, status, sizeof status);
  ::close(fd);
  if (got <= 0) return false;
  name = StatusName(std::string_view(status, static_cast<std::size_t>(got)));
  return true;
}

std::string ReadProcessExe(const std::string& procRoot, std::int32_t pid) {
  const std::string path = procRoot + "/" + std::to_string(pid) + "/exe";
  char link[PATH_MAX];
  const ssize_t ln = ::readlink(path.c_str(), link, sizeof link);
  return ln > 0 ? std::string(link, static_cast<std::size_t>(ln)) : std::string();
}

ReportLedger::Mark ReportLedger::Begin() {
  std::lock_guard lk(mu_);
  return seq_;
}

ProcessList ReportLedger::ReconcileLocked(ProcessList current, Mark mark) {
  // Ended by the connector: a table may still list them, but they were stopped already.
  // Those the table no longer lists are forgotten.
  std::unordered_set<std::int32_t> stillListed;
  std::erase_if(current, [&](const PerformanceProcess& p) {
    if (!ended_.contains(p.ProcessID)) return false;
    stillListed.insert(p.ProcessID);
    return true;
  });
  ended_ = std::move(stillListed);

  // Started by the connector after the table was read: neither side of the comparison.
  ProcessList last;
  last.reserve(last_.size());
  std::vector<std::int32_t> newer;
  for (const auto& [pid, p] : last_) {
    const auto b = born_.find(pid);
    if (b != born_.end() && b->second > mark) {
      newer.push_back(pid);
    } else {
      last.push_back(p);
    }
  }
  std::erase_if(born_, [&](const auto& kv) { return kv.second <= mark; });
  if (!newer.empty()) {
    std::erase_if(current, [&](const PerformanceProcess& p) {
      return std::find(newer.begin(), newer.end(), p.ProcessID) != newer.end();
    });
  }

  ProcessList diff = DiffLastAndCurrentSnapshot(last, current);
  if (!diff.empty()) {
    std::map<std::int32_t, PerformanceProcess> next = ConvertProcessListToMap(current);
    for (std::int32_t pid : newer) next.insert_or_assign(pid, std::move(last_.at(pid)));
    last_ = std::move(next);
    std::erase_if(reinstated_, [&](std::int32_t pid) { return !last_.contains(pid); });
  }
  return diff;
}

bool ReportLedger::StartedLocked(const PerformanceProcess& p) {
  ended_.erase(p.ProcessID);
  if (reinstated_.erase(p.ProcessID) > 0) {
    // Listed again only because its stop was folded: the new process proves it ended.
    if (auto stop = EndedLocked(p.ProcessID)) QueueLocked({std::move(*stop)});
    ended_.erase(p.ProcessID);
  }
  if (!last_.try_emplace(p.ProcessID, p).second) return false;
  born_[p.ProcessID] = ++seq_;
  return true;
}

std::optional<PerformanceProcess> ReportLedger::EndedLocked(std::int32_t pid) {
  const auto it = last_.find(pid);
  if (it == last_.end()) return std::nullopt;
  PerformanceProcess p = std::move(it->second);
  last_.erase(it);
  born_.erase(pid);
  reinstated_.erase(pid);
  ended_.insert(pid);
  ++seq_;
  p.Status = performance::kStatusTerminated;
  return p;
}

void ReportLedger::QueueLocked(ProcessList reports) {
  const bool wasEmpty = pending_.empty();
  const Clock::time_point now = reports.empty() ? Clock::time_point() : Clock::now();
  for (auto& r : reports) pending_.push_back(Waiting{std::move(r), now});
  if (pending_.size() > bound_) {
    // Down to three quarters at once, so that a queue kept full folds in few rounds.
    foldLocked(pending_.size() - bound_ + bound_ / 4);
  }
  if (!pending_.empty() && (wasEmpty || pending_.size() >= wakeAt_)) queued_.notify_all();
}

void ReportLedger::foldLocked(std::size_t n) {
  n = std::min(n, pending_.size());
  if (n == 0) return;
  if (foldedBurst_ == 0) burstBegan_ = Clock::now();
  // A folded report takes every later one of its process id with it: the agent keeps
  // believing what it was last told of that id, and the ledger goes back to that belief.
  // The reports of one id alternate, so the first of the run says what the belief is.
  std::unordered_set<std::int32_t> folding;
  std::deque<Waiting> kept;
  std::uint64_t folded = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Waiting& w = pending_[i];
    const std::int32_t pid = w.report.ProcessID;
    if (i >= n && !folding.contains(pid)) {
      kept.push_back(std::move(w));
      continue;
    }
    ++folded;
    if (!folding.insert(pid).second) continue;
    born_.erase(pid);
    if (w.report.Status == performance::kStatusTerminated) {
      // Told it runs and never that it ended: listed as running again, so that the next
      // poll stops it unless the id is in use by then.
      PerformanceProcess p = std::move(w.report);
      p.Status = performance::kStatusRunning;
      last_.insert_or_assign(pid, std::move(p));
      reinstated_.insert(pid);
    } else {
      // Never told it started: unlisted, so that the next poll finds it if it still runs.
      last_.erase(pid);
      reinstated_.erase(pid);
    }
  }
  pending_ = std::move(kept);
  foldedTotal_ += folded;
  foldedBurst_ += folded;
}

ReportLedger::Taken ReportLedger::Take(std::size_t max, std::chrono::milliseconds wait,
                                       std::stop_token token, std::chrono::milliseconds window) {
  Taken t;
  std::unique_lock lk(mu_);
  wakeAt_ = 1;
  queued_.wait_for(lk, token, wait, [&] { return !pending_.empty(); });
  if (window.count() > 0 && !pending_.empty()) {
    wakeAt_ = std::max<std::size_t>(max, 1);
    queued_.wait_until(lk, token, pending_.front().queued + window,
                       [&] { return pending_.empty() || pending_.size() >= wakeAt_; });
    wakeAt_ = 1;
  }
  std::unordered_set<std::int32_t> held;  // ids in the batch or kept back from it
  std::deque<Waiting> rest;
  for (auto& w : pending_) {
    const std::int32_t pid = w.report.ProcessID;
    if (t.batch.size() < max && held.insert(pid).second) {
      t.batch.push_back(std::move(w.report));
    } else {
      held.insert(pid);
      rest.push_back(std::move(w));
    }
  }
  pending_ = std::move(rest);
  std::stable_partition(t.batch.begin(), t.batch.end(), [](const PerformanceProcess& p) {
    return p.Status == performance::kStatusTerminated;
  });
  if (foldedBurst_ > 0 && (pending_.empty() || Clock::now() - burstBegan_ >= kFoldWarnEvery)) {
    t.burstFolded = foldedBurst_;
    foldedBurst_ = 0;
  }
  return t;
}

void ReportLedger::ForkedLocked(std::int32_t pid) {
  if (reinstated_.contains(pid)) {
    if (auto stop = EndedLocked(pid)) QueueLocked({std::move(*stop)});
  }
  ended_.erase(pid);
}

std::uint64_t ReportLedger::EndBurstLocked() {
  return std::exchange(foldedBurst_, 0);
}

Result<std::unique_ptr<RealtimeReports>> RealtimeReports::Start(Setup setup,
                                                                std::stop_token generation) {
  auto conn = ProcConnector::Open();
  if (!conn.ok()) return conn.err;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return MakeError("eventfd: " + std::to_string(errno));
  std::unique_ptr<RealtimeReports> r(
      new RealtimeReports(std::move(setup), std::move(conn.value), std::move(wake)));
  r->publisher_ =
      std::jthread([self = r.get()](std::stop_token t) { self->Publish(std::move(t)); });
  r->thread_ = std::jthread([self = r.get()](std::stop_token t) { self->Run(std::move(t)); });
  r->onGeneration_.emplace(std::move(generation), [self = r.get()] {
    self->thread_.request_stop();
    self->publisher_.request_stop();
  });
  return r;
}

RealtimeReports::RealtimeReports(Setup setup, std::unique_ptr<ProcConnector> conn, UniqueFd wake)
    : setup_(std::move(setup)),
      log_(logger::Get()),
      conn_(std::move(conn)),
      wake_(std::move(wake)) {}

RealtimeReports::~RealtimeReports() {
  onGeneration_.reset();
  thread_.request_stop();
  publisher_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (publisher_.joinable()) publisher_.join();
  RealtimeCounts c = Counts();
  std::uint64_t burst = 0;
  {
    auto lk = setup_.ledger->Lock();
    burst = setup_.ledger->EndBurstLocked();
    c.folded = setup_.ledger->FoldedLocked();
  }
  if (burst > 0) {
    log_->Warn(setup_.tag,
               "Process reports waited for the agent past %v: the %v oldest were left to the "
               "next poll",
               ReportLedger::kQueueBound, burst);
  }
  log_->Info(setup_.tag,
             "Process connector closed: %v execs, %v exits, %v names unread, %v overflows, "
             "%v reports, %v left to the poll",
             c.execs, c.exits, c.nameUnread, c.overflows, c.reports, c.folded);
}

RealtimeCounts RealtimeReports::Counts() const {
  std::lock_guard lk(countsMu_);
  return counts_;
}

void RealtimeReports::Run(std::stop_token token) {
  std::stop_callback wakeOnStop(token, [fd = wake_.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });
  ReportLedger& ledger = *setup_.ledger;
  std::vector<ProcConnectorEvent> events;
  // A start read at once, before the ledger is asked: the name must be read while the
  // process still lives.
  struct Seen {
    ProcConnectorEvent ev;
    std::optional<PerformanceProcess> start;
  };
  std::vector<Seen> seen;
  ProcessList reports;
  std::string name;

  while (!token.stop_requested()) {
    events.clear();
    const ProcConnector::ReadResult r =
        conn_->Read(events, kReadWait, wake_.get(), kBatchDatagrams);
    if (r.err) {
      log_->Warn(setup_.tag, "Process connector failed: %v; polling alone", r.err);
      return;
    }
    RealtimeCounts delta;
    if (r.overflow) {
      ++delta.overflows;
      log_->Debug(setup_.tag, "Process connector overflowed; the next poll catches up");
    }

    seen.clear();
    for (const auto& e : events) {
      Seen s{e, std::nullopt};
      if (e.kind == ProcConnectorEvent::Kind::kExec) {
        ++delta.execs;
        if (!ReadProcessName(setup_.procRoot, e.Pid, name)) {
          ++delta.nameUnread;
        } else if (setup_.names.contains(name)) {
          PerformanceProcess p;
          p.CreateTimeUTC = Time::Now();
          p.CreatedBy = kCreatedBy;
          p.Name = name;
          p.ProcessID = e.Pid;
          p.Type = kProcessType;
          p.Status = performance::kStatusRunning;
          p.ModulePath = ReadProcessExe(setup_.procRoot, e.Pid);
          s.start = std::move(p);
        }
      } else if (e.kind == ProcConnectorEvent::Kind::kExit) {
        ++delta.exits;
      } else if (e.kind == ProcConnectorEvent::Kind::kAck) {
        continue;
      }
      seen.push_back(std::move(s));
    }
    if (delta.nameUnread > 0) {
      log_->Debug(setup_.tag, "Process connector: %v processes ended before their name was read",
                  delta.nameUnread);
    }

    {
      auto lk = ledger.Lock();
      for (auto& s : seen) {
        switch (s.ev.kind) {
          case ProcConnectorEvent::Kind::kFork:
            ledger.ForkedLocked(s.ev.Pid);
            break;
          case ProcConnectorEvent::Kind::kExec:
            if (s.start && ledger.StartedLocked(*s.start)) reports.push_back(std::move(*s.start));
            break;
          case ProcConnectorEvent::Kind::kExit:
            if (auto stop = ledger.EndedLocked(s.ev.Pid)) reports.push_back(std::move(*stop));
            break;
          case ProcConnectorEvent::Kind::kAck:
            break;
        }
        // A start decided just before a new process took the same id went into the queue
        // inside StartedLocked; what this batch decided follows it, in order.
        if (!reports.empty()) {
          ledger.QueueLocked(std::move(reports));
          reports.clear();
        }
      }
    }

    std::lock_guard lk(countsMu_);
    counts_.execs += delta.execs;
    counts_.exits += delta.exits;
    counts_.nameUnread += delta.nameUnread;
    counts_.overflows += delta.overflows;
  }
}

void RealtimeReports::Publish(std::stop_token token) {
  ReportLedger& ledger = *setup_.ledger;
  while (!token.stop_requested()) {
    ReportLedger::Taken t = ledger.Take(kBatchRecords, kReadWait, token, setup_.window);
    if (t.burstFolded > 0) {
      log_->Warn(setup_.tag,
                 "Process reports waited for the agent past %v: the %v oldest were left to the "
                 "next poll, which reports what the process table still shows",
                 ReportLedger::kQueueBound, t.burstFolded);
    }
    if (t.batch.empty()) continue;
    log_->Debug(setup_.tag, "diffInSnapshot ::", t.batch);
    const bool taken =
        PublishEventData(std::move(t.batch), *setup_.out, setup_.eventName, setup_.tag, token);
    std::lock_guard lk(countsMu_);
    if (taken) ++counts_.reports;
    counts_.folded += t.burstFolded;
  }
}

}  // namespace zendrels::events::process
