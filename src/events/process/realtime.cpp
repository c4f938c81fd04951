#include "events/process/realtime.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "common/base/time.h"
#include "events/process/proc_table.h"
#include "events/process/process.h"

namespace zendrels::events::process {

using performance::PerformanceProcess;

namespace {

// Bounds every wait of the reader, so a lost wake-up costs at most this much.
constexpr std::chrono::milliseconds kReadWait{250};
// Datagrams decided and published as one batch at most; a burst that arrives while a
// report is on its way goes out together in the next one.
constexpr std::size_t kBatchDatagrams = 512;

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
  }
  return diff;
}

bool ReportLedger::StartedLocked(const PerformanceProcess& p) {
  ended_.erase(p.ProcessID);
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
  ended_.insert(pid);
  ++seq_;
  p.Status = performance::kStatusTerminated;
  return p;
}

void ReportLedger::ForkedLocked(std::int32_t pid) {
  ended_.erase(pid);
}

Result<std::unique_ptr<RealtimeReports>> RealtimeReports::Start(Setup setup,
                                                                std::stop_token generation) {
  auto conn = ProcConnector::Open();
  if (!conn.ok()) return conn.err;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return MakeError("eventfd: " + std::to_string(errno));
  std::unique_ptr<RealtimeReports> r(
      new RealtimeReports(std::move(setup), std::move(conn.value), std::move(wake)));
  r->thread_ = std::jthread([self = r.get()](std::stop_token t) { self->Run(std::move(t)); });
  r->onGeneration_.emplace(std::move(generation),
                           [self = r.get()] { self->thread_.request_stop(); });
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
  if (thread_.joinable()) thread_.join();
  const RealtimeCounts c = Counts();
  log_->Info(setup_.tag,
             "Process connector closed: %v execs, %v exits, %v names unread, %v overflows, "
             "%v reports",
             c.execs, c.exits, c.nameUnread, c.overflows, c.reports);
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
  ProcessList stops, starts;
  std::unordered_set<std::int32_t> startedHere;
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
      auto flush = [&] {
        if (stops.empty() && starts.empty()) return;
        stops.insert(stops.end(), std::make_move_iterator(starts.begin()),
                     std::make_move_iterator(starts.end()));
        log_->Debug(setup_.tag, "diffInSnapshot ::", stops);
        PublishEventData(stops, *setup_.out, setup_.eventName, setup_.tag, token);
        ++delta.reports;
        stops.clear();
        starts.clear();
        startedHere.clear();
      };
      for (auto& s : seen) {
        switch (s.ev.kind) {
          case ProcConnectorEvent::Kind::kFork:
            ledger.ForkedLocked(s.ev.Pid);
            break;
          case ProcConnectorEvent::Kind::kExec:
            if (s.start && ledger.StartedLocked(*s.start)) {
              startedHere.insert(s.ev.Pid);
              starts.push_back(std::move(*s.start));
            }
            break;
          case ProcConnectorEvent::Kind::kExit:
            // A stop goes before the starts of its event, so a process that both started
            // and ended in this batch gets its start out first.
            if (startedHere.contains(s.ev.Pid)) flush();
            if (auto stop = ledger.EndedLocked(s.ev.Pid)) stops.push_back(std::move(*stop));
            break;
          case ProcConnectorEvent::Kind::kAck:
            break;
        }
        if (token.stop_requested()) break;
      }
      flush();
    }

    std::lock_guard lk(countsMu_);
    counts_.execs += delta.execs;
    counts_.exits += delta.exits;
    counts_.nameUnread += delta.nameUnread;
    counts_.overflows += delta.overflows;
    counts_.reports += delta.reports;
  }
}

}  // namespace zendrels::events::process
