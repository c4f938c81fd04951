#pragma once
// A durable first-in first-out queue of byte records in one folder, for events the agent
// could not take.
//
// "events.spool" holds a 16-byte head (magic and an epoch) and then the records, each as
// a little-endian length, a CRC-32 over length and payload, and the payload. An append is
// written to the file before it returns, so a kill of the process loses nothing; the
// spool's writer task flushes (fdatasync) everything written since its last flush in one
// go, starting as soon as an append arrives or the flush under way ends, so a power loss
// loses at most what arrived during the last flush. "events.spool.consumed" holds the
// position up to which records were handled, in two alternating checksummed slots, so a
// write cut short leaves the previous position readable. The position names the epoch of
// the file it belongs to: when the file is rewritten (emptied once everything was
// handled, or shortened after many records were dropped) it gets the next epoch and the
// rename makes the swap atomic; a position of an older epoch then means "from the start".
//
// A record cut short by a kill or a full disk is found when the queue is opened, logged
// and cut off; everything before it stays. A damaged record in the middle costs that
// record only: the scan goes on at the next intact one, the skipped bytes are logged with
// their count and the file is written anew without them. Both position slots are written
// when the position file is made, so that on a full disk a new position still fits in
// place.
//
// The folder is opened once and every file is reached through it without following
// links: a folder that is not the process's own or that others may write to is refused,
// since whoever can write there could plant links that make the spool write elsewhere.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/errors.h"
#include "common/base/throttle.h"
#include "common/base/unique_fd.h"
#include "common/logger/logger.h"

namespace zendrels::spool {

inline constexpr char kDataFile[] = "events.spool";
inline constexpr char kConsumedFile[] = "events.spool.consumed";
inline constexpr char kTempFile[] = "events.spool.tmp";
// One record at most; anything longer in a file is taken for damage.
inline constexpr std::uint32_t kMaxRecord = std::uint32_t{256} << 20;
// Drop lines come at most this often, each with the count since the one before.
inline constexpr std::chrono::seconds kDropLineEvery{10};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The oldest record still waiting; seq names it for Pop.
struct Front {
  std::uint64_t seq = 0;
  std::string payload;
};

class Spool {
 public:
  // Opens (creating when needed) the queue in dir and starts its writer task. maxBytes
  // bounds the records waiting, framing included; 0 means no bound. log receives the
  // Warn lines, tagged with tag; now (steady_clock by default) spaces the drop lines.
  static Result<std::unique_ptr<Spool>> Open(const std::string& dir, std::uint64_t maxBytes,
                                             logger::LogPtr log, std::string tag, Clock now = {});
  ~Spool();  // ends the writer task and flushes what it had not
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends one record: written when it returns, flushed by the writer task soon after.
  // Past maxBytes the oldest records are dropped first; a record larger than maxBytes
  // on its own is refused and nothing is dropped.
  Err Append(std::string_view payload);
  // Flushes everything written so far, now, on the caller's thread.
  Err Sync();
  // Waits until everything written before the call is flushed, at most d.
  bool WaitFlushed(std::chrono::milliseconds d);

  // The oldest waiting record; an error when there is none or it cannot be read.
  Result<Front> Peek();
  // Marks the record seq as handled; nothing happens when it is no longer the oldest
  // (dropped meanwhile to make room).
  Err Pop(std::uint64_t seq);

  std::size_t Size() const;
  bool Empty() const { return Size() == 0; }
  // Bytes of the waiting records, framing included.
  std::uint64_t Bytes() const;

  // Waits until a record is waiting, at most d; false when none came or the token fired.
  bool WaitForRecords(std::stop_token stop, std::chrono::milliseconds d);
  // Waits until no record is waiting, at most d.
  bool WaitEmpty(std::chrono::milliseconds d);

 private:
  struct Entry {
    std::uint64_t seq;
    std::uint64_t offset;  // of the record's framing
    std::uint32_t length;  // of the payload
  };

  Spool(std::string dir, std::uint64_t maxBytes, logger::LogPtr log, std::string tag, Clock now);
  Err openDir();
  Result<UniqueFd> openFile(const char* name);
  Err load();
  Err writeMark();
  Err rewrite();  // a new file of the next epoch holding the waiting records only
  // The payload length of a whole, intact record at pos; none when there is none.
  static std::optional<std::uint32_t> recordAt(int fd, std::uint64_t pos, std::uint64_t size,
                                               std::string& payload);
  // The first position from pos on where an intact record starts; size when none does,
  // or when checking candidates would read more than budget bytes (taken from it).
  static std::uint64_t nextRecord(int fd, std::uint64_t pos, std::uint64_t size,
                                  std::string& payload, std::uint64_t& budget);
  void writer(std::stop_token stop);
  // A drop line when drops are waiting for one and the last came kDropLineEvery ago.
  void logDropsLocked(bool force);

  const std::string dir_;
  const std::uint64_t maxBytes_;
  logger::LogPtr log_;
  const std::string tag_;
  const Clock now_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // The writer task's own, so that the drainer's pops do not wake it.
  std::condition_variable_any appended_;
  UniqueFd dir_fd_;
  // Shared with a flush under way, which runs outside the lock while a rewrite may swap
  // the file.
  std::shared_ptr<UniqueFd> data_;
  UniqueFd mark_;
  std::uint64_t epoch_ = 1;
  std::uint64_t markSeq_ = 0;
  std::uint64_t consumed_ = 0;  // offset of the oldest waiting record
  std::uint64_t end_ = 0;       // offset after the last record
  std::uint64_t nextSeq_ = 1;
  std::deque<Entry> entries_;
  std::uint64_t written_ = 0;       // appends so far
  std::uint64_t flushed_ = 0;       // appends known to be on the disk
  Throttle drops_{kDropLineEvery};  // records dropped, waiting for a drop line
  std::jthread writer_;             // last: it ends before the members it uses
};

}  // namespace zendrels::spool
