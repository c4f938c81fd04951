#include "host/spool/event_spool.h"

#include <algorithm>
#include <utility>

#include "common/sync/sync.h"

namespace zendrels::spool {
namespace {

// Leads every record. Decode refuses any other value, so a change to the field order in Encode
// needs a new number here.
constexpr std::uint32_t kFormat = 1;
// The task looks at its token at least this often while the spool is empty.
constexpr std::chrono::milliseconds kIdleLook{1000};

void PutU32(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
}

// The byte length goes first, so a text may hold zero bytes: "ab" becomes 02 00 00 00 61 62.
void PutText(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

bool GetU32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  in.remove_prefix(4);
  return true;
}

bool GetText(std::string_view& in, std::string& s) {
  std::uint32_t n = 0;
  // GetU32 has already cut off the four length bytes, so n is compared with what follows them.
  if (!GetU32(in, n) || in.size() < n) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::string Encode(const SpooledEvent& ev) {
  std::string out;
  out.reserve(64 + ev.data.size());
  PutU32(out, kFormat);
  PutText(out, ev.eventType);
  PutText(out, ev.target);
  PutText(out, ev.data);
  PutText(out, ev.brokerPath);
  PutText(out, ev.txnID);
  PutU32(out, static_cast<std::uint32_t>(ev.pluginPaths.size()));
  for (const auto& p : ev.pluginPaths) PutText(out, p);
  return out;
}

std::optional<SpooledEvent> Decode(std::string_view in) {
  SpooledEvent ev;
  std::uint32_t format = 0, paths = 0;
  if (!GetU32(in, format) || format != kFormat) return std::nullopt;
  if (!GetText(in, ev.eventType) || !GetText(in, ev.target) || !GetText(in, ev.data) ||
      !GetText(in, ev.brokerPath) || !GetText(in, ev.txnID) || !GetU32(in, paths)) {
    return std::nullopt;
  }
  // Nothing is reserved from the count, so an absurd one ends at the first path that is missing.
  for (std::uint32_t i = 0; i < paths; ++i) {
    if (!GetText(in, ev.pluginPaths.emplace_back())) return std::nullopt;
  }
  if (!in.empty()) return std::nullopt;
  return ev;
}

Result<std::shared_ptr<EventSpool>> EventSpool::Open(const std::string& dir, std::int64_t maxMB,
                                                     Deliver deliver, logger::LogPtr log,
                                                     std::string tag) {
  if (maxMB < 1 || maxMB > kMaxSpoolMB) {
    return MakeError("event spool bound of " + std::to_string(maxMB) + " MB is outside 1.." +
                     std::to_string(kMaxSpoolMB));
  }
  // The shift turns megabytes into bytes: 1 becomes 1048576, and the largest bound becomes 2^40.
  auto spool = Spool::Open(dir, static_cast<std::uint64_t>(maxMB) << 20, log, tag);
  if (!spool) return spool.err;
  return std::make_shared<EventSpool>(std::move(spool.value), std::move(deliver), std::move(log),
                                      std::move(tag));
}

EventSpool::EventSpool(std::unique_ptr<Spool> spool, Deliver deliver, logger::LogPtr log,
                       std::string tag)
    : spool_(std::move(spool)),
      deliver_(std::move(deliver)),
      log_(std::move(log)),
      tag_(std::move(tag)) {
  if (!spool_->Empty()) {
    log_->Info(tag_, "Event spool holds %d events from before; delivering them first",
               spool_->Size());
  }
  // Started last, because drain uses the spool, the callback and the log straight away.
  task_ = std::jthread([this](std::stop_token stop) { drain(stop); });
}

EventSpool::~EventSpool() {
  Stop();
}

void EventSpool::Stop() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
  std::lock_guard lock(drops_mu_);
  if (const auto n = drops_.Take(std::chrono::steady_clock::now(), /*force=*/true)) {
    log_->Error(tag_, "Unable to fetch Data",
                "%d more events could not be spooled and were dropped since the last such line", n);
  }
}

void EventSpool::Keep(const SpooledEvent& ev, const std::string& tag) {
  if (Err err = spool_->Append(Encode(ev))) {
    // A full disk fails every event: one line per kDropLineEvery, with the count.
    std::lock_guard lock(drops_mu_);
    const auto n = drops_.Count();
    if (n == 0) return;
    log_->Error(tag, "Unable to fetch Data",
                "Event %s could not be spooled and is dropped (%d dropped since the last such "
                "line). Err: %v",
                ev.eventType, n, err);
    return;
  }
  log_->Info(tag, "Event %s spooled for later delivery (%d waiting)", ev.eventType, spool_->Size());
}

void EventSpool::drain(std::stop_token stop) {
  std::chrono::milliseconds pause = kRetryFirst;
  while (!stop.stop_requested()) {
    if (!spool_->WaitForRecords(stop, kIdleLook)) continue;
    auto front = spool_->Peek();
    if (!front) {
      log_->Error(tag_, "Unable to fetch Data", "Reading the event spool failed: %v", front.err);
    } else if (auto ev = Decode(front.value.payload); !ev) {
      // The checksum held, so only a file from an unknown version gets here.
      log_->Warn(tag_, "Event spool: a record of an unknown form was dropped");
      spool_->Pop(front.value.seq);
      continue;
    } else {
      const bool delivered = deliver_(*ev, stop);
      if (delivered) {
        // Popped by number, since a Keep during the delivery may have pushed this record out of a
        // full spool.
        if (Err err = spool_->Pop(front.value.seq)) {
          log_->Error(tag_, "Unable to fetch Data", "Updating the event spool failed: %v", err);
        }
        pause = kRetryFirst;
        continue;
      }
    }
    // Reached after a failed read or delivery, with the record still in front. The pauses run 1,
    // 2, 4, 8, 16 and then 30 seconds until a delivery succeeds.
    if (!SleepFor(pause, stop)) break;
    pause = std::min(pause * 2, kRetryMost);
  }
}

}  // namespace zendrels::spool
