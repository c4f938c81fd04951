#include "host/spool/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/base/io.h"
#include "common/base/replace.h"

namespace zendrels::spool {
namespace {

constexpr char kMagic[8] = {'Z', 'R', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr std::uint64_t kHead = 16;  // magic, epoch
constexpr std::uint64_t kFrame = 8;  // length, checksum
constexpr std::size_t kSlot = 32;    // mark slot: seq, epoch, offset, checksum, padding
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
constexpr std::uint64_t kResyncBudget = std::uint64_t{64} << 20;

// Least significant byte first whatever the host's own order, so the files read the same
// everywhere: 258 is stored as 02 01 00 00.
void PutU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutU64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t GetU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Passing an earlier result as crc continues that checksum over more bytes; a new one starts from
// 0.
std::uint32_t Crc(std::uint32_t crc, const char* p, std::size_t n) {
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// The checksum of a record covers its length too, so a damaged length is caught.
std::uint32_t RecordCrc(const char* lengthBytes, std::string_view payload) {
  const std::uint32_t c = Crc(0, lengthBytes, 4);
  return Crc(c, payload.data(), payload.size());
}

Err WriteAll(int fd, const char* p, std::size_t n, std::uint64_t off, const std::string& path) {
  if (const int err = WriteAllAt(fd, std::string_view(p, n), off))
    return PathError("write", path, err);
  return nullptr;
}

// Reads exactly n bytes; false at a short file or an error.
bool ReadAt(int fd, char* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the end of the file, which sets no errno.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

// The longest the writer sleeps without looking up, so held-back drop counts get logged even when
// nothing is appended.
constexpr std::chrono::seconds kIdleLook{1};

std::string Octal(unsigned mode) {
  char b[8];
  // The mask removes the file type bits: a folder's 040755 prints as 0755.
  std::snprintf(b, sizeof b, "%04o", mode & 07777);
  return b;
}

std::string Head(std::uint64_t epoch) {
  std::string h(kHead, '\0');
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  PutU64(h.data() + 8, epoch);
  return h;
}

}  // namespace

Spool::Spool(std::string dir, std::uint64_t maxBytes, logger::LogPtr log, std::string tag,
             Clock now)
    : dir_(std::move(dir)),
      maxBytes_(maxBytes),
      log_(std::move(log)),
      tag_(std::move(tag)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Spool::~Spool() {
  // The writer is joined before the lock is taken, since it needs the same mutex to finish its
  // round.
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(mu_);
  logDropsLocked(true);
  // The writer may have stopped with records unflushed. After a failed Open, data_ can still be
  // null and mark_ invalid, hence the checks.
  if (data_ && written_ != flushed_) ::fdatasync(data_->get());
  if (mark_.valid()) ::fdatasync(mark_.get());
}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir, std::uint64_t maxBytes,
                                           logger::LogPtr log, std::string tag, Clock now) {
  std::unique_ptr<Spool> s(
      new Spool(dir, maxBytes, std::move(log), std::move(tag), std::move(now)));
  {
    // This scope frees the mutex before a failed return destroys s, whose destructor locks it
    // again.
    std::lock_guard lock(s->mu_);
    if (Err err = s->openDir()) return err;
    if (Err err = s->load()) return err;
  }
  // Started once the index is complete; the raw pointer holds because the destructor joins the
  // task.
  s->writer_ = std::jthread([p = s.get()](std::stop_token stop) { p->writer(stop); });
  return s;
}

// The configured path may be a link an administrator chose; it is followed once, here,
// and everything after goes through the folder's descriptor.
Err Spool::openDir() {
  struct stat st {};
  // lstat tells a missing folder from a link whose target is missing; stat would report ENOENT for
  // both.
  if (::lstat(dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", dir_, errno);
    std::error_code ec;
    const auto parent = std::filesystem::path(dir_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // An error from creating the parents is not looked at above, because mkdir then fails and
    // reports it. EEXIST means the folder appeared in the meantime, and the checks below still
    // apply to it.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir_, errno);
  } else if (S_ISLNK(st.st_mode) && ::stat(dir_.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(dir_, ec);
    return MakeError("event spool folder " + dir_ + " is a link to " + target.string() +
                     ", which does not exist");
  }
  dir_fd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_.valid()) return PathError("open", dir_, errno);
  // Asked of the open descriptor, so the folder that is checked is the one used, even if the path
  // is changed afterwards.
  if (::fstat(dir_fd_.get(), &st) != 0) return PathError("stat", dir_, errno);
  // Whoever else may write in the folder may plant links or files for the spool to use.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return MakeError("event spool folder " + dir_ + " refused: owner uid " +
                     std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode) +
                     "; it must belong to uid " + std::to_string(::geteuid()) +
                     " and be writable by its owner only");
  }
  return nullptr;
}

// O_NONBLOCK only so that a planted fifo cannot hold the open up; it is refused below.
Result<UniqueFd> Spool::openFile(const char* name) {
  // Used in messages; the open itself goes by name within the folder's descriptor.
  const std::string path = dir_ + "/" + name;
  UniqueFd fd(
      ::openat(dir_fd_.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return MakeError(path + " is a symbolic link; leaving it alone");
    return PathError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return MakeError(path + " is not a regular file; leaving it alone");
  return fd;
}

Err Spool::load() {
  const std::string path = dir_ + "/" + kDataFile;
  auto dataFd = openFile(kDataFile);
  if (!dataFd) return dataFd.err;
  data_ = std::make_shared<UniqueFd>(std::move(dataFd.value));
  const int fd = data_->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  char head[kHead];
  if (size < kHead) {
    // Only a start cut short while making the file leaves a partial head: nothing to keep.
    if (size > 0) {
      log_->Warn(tag_, "Event spool %s: an incomplete head of %d bytes was dropped", path, size);
    }
    const std::string h = Head(1);
    if (::ftruncate(fd, 0) != 0) return PathError("truncate", path, errno);
    if (Err err = WriteAll(fd, h.data(), h.size(), 0, path)) return err;
    if (::fdatasync(fd) != 0) return PathError("fsync", path, errno);
    size = kHead;
  } else if (!ReadAt(fd, head, kHead, 0)) {
    return PathError("read", path, errno);
  } else if (std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    return MakeError(path + " is not an event spool; leaving it alone");
  }
  if (size >= kHead && ReadAt(fd, head, kHead, 0)) epoch_ = GetU64(head + 8);

  auto markFd = openFile(kConsumedFile);
  if (!markFd) return markFd.err;
  mark_ = std::move(markFd.value);
  // Two processes sharing one folder would hand out the same events twice.
  if (::flock(mark_.get(), LOCK_EX | LOCK_NB) != 0) {
    return MakeError(dir_ + " is in use by another process");
  }
  consumed_ = kHead;
  struct stat mst {};
  if (::fstat(mark_.get(), &mst) != 0) return PathError("stat", dir_ + "/" + kConsumedFile, errno);
  const bool markMade = static_cast<std::uint64_t>(mst.st_size) >= 2 * kSlot;
  bool found = false;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    char b[kSlot];
    if (!ReadAt(mark_.get(), b, kSlot, slot * kSlot)) continue;
    if (Crc(0, b, 24) != GetU32(b + 24)) continue;
    const std::uint64_t seq = GetU64(b);
    if (found && seq <= markSeq_) continue;
    found = true;
    markSeq_ = seq;
    // A position of another epoch belongs to a file since replaced: start from the top.
    consumed_ = GetU64(b + 8) == epoch_ ? std::max(GetU64(b + 16), kHead) : kHead;
  }
  if (consumed_ > size) {
    // Not a position this file ever had: rather send some events twice than lose them.
    log_->Warn(tag_,
               "Event spool %s: the delivered position %d lies past the end of the file (%d "
               "bytes); keeping every record",
               path, consumed_, size);
    consumed_ = kHead;
  }

  // Damage costs the damaged records only: the scan goes on at the next good one.
  std::uint64_t pos = consumed_;
  std::uint64_t lastGoodEnd = consumed_;
  std::uint64_t skippedBytes = 0;
  std::size_t damaged = 0;
  // What looking for the next good record may read, for the whole file.
  std::uint64_t budget = kResyncBudget + 4 * size;
  std::string payload;
  while (pos < size) {
    auto len = recordAt(fd, pos, size, payload);
    if (!len) {
      const std::uint64_t from = pos;
      pos = nextRecord(fd, pos + 1, size, payload, budget);
      if (pos >= size) {
        pos = from;  // nothing good after it: a tail torn by a kill or a full disk
        break;
      }
      skippedBytes += pos - from;
      ++damaged;
      log_->Warn(tag_,
                 "Event spool %s: damaged data at byte %d skipped (%d bytes) up to the next good "
                 "record",
                 path, from, pos - from);
      continue;
    }
    entries_.push_back({nextSeq_++, pos, *len});
    pos += kFrame + *len;
    lastGoodEnd = pos;
  }
  if (pos < size) {
    log_->Warn(tag_, "Event spool %s: torn record at byte %d dropped (%d bytes); %d events kept",
               path, pos, size - pos, entries_.size());
    if (::ftruncate(fd, static_cast<off_t>(pos)) != 0) {
      return PathError("truncate", path, errno);
    }
    if (::fdatasync(fd) != 0) return PathError("fsync", path, errno);
  }
  end_ = lastGoodEnd;
  if (!markMade) {
    // Both slots get their bytes now, while there is room: later positions overwrite them
    // in place, which a full disk still allows.
    if (Err err = writeMark()) return err;
    if (Err err = writeMark()) return err;
    if (::fdatasync(mark_.get()) != 0) return PathError("fsync", dir_ + "/" + kConsumedFile, errno);
  }
  if (damaged > 0) {
    log_->Warn(tag_,
               "Event spool %s: %d damaged stretch(es), %d bytes in all, skipped; %d events kept",
               path, damaged, skippedBytes, entries_.size());
    // Written anew without the damage, so that it is not met again at the next start.
    if (Err err = rewrite()) {
      log_->Warn(tag_, "Event spool %s: could not be written without its damage: %v", path, err);
    }
    return nullptr;
  }
  if (entries_.empty() && consumed_ > kHead) {
    // Only room is gained: on a full disk the position alone says all was handled.
    if (Err err = rewrite()) {
      log_->Warn(tag_, "Event spool %s: could not be emptied, it stays as it is: %v", path, err);
    }
  }
  return nullptr;
}

std::optional<std::uint32_t> Spool::recordAt(int fd, std::uint64_t pos, std::uint64_t size,
                                             std::string& payload) {
  char frame[kFrame];
  if (size - pos < kFrame || !ReadAt(fd, frame, kFrame, pos)) return std::nullopt;
  const std::uint32_t len = GetU32(frame);
  if (len > kMaxRecord || size - pos - kFrame < len) return std::nullopt;
  payload.resize(len);
  if (!ReadAt(fd, payload.data(), len, pos + kFrame)) return std::nullopt;
  if (RecordCrc(frame, payload) != GetU32(frame + 4)) return std::nullopt;
  return len;
}

std::uint64_t Spool::nextRecord(int fd, std::uint64_t pos, std::uint64_t size, std::string& payload,
                                std::uint64_t& budget) {
  // Frames are read through a window, so that looking at every byte costs no read each.
  std::string window;
  std::uint64_t windowAt = 0;
  for (; pos + kFrame <= size; ++pos) {
    if (window.empty() || pos + kFrame > windowAt + window.size()) {
      windowAt = pos;
      window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size - pos)));
      if (!ReadAt(fd, window.data(), window.size(), windowAt)) return size;
    }
    const char* frame = window.data() + (pos - windowAt);
    const std::uint32_t len = GetU32(frame);
    if (len > kMaxRecord || size - pos - kFrame < len) continue;
    // Only a length that fits is worth its checksum, and only so many bytes in all: a long
    // stretch of garbage is then taken for a torn tail rather than read over and over.
    if (budget < len) return size;
    budget -= len;
    if (recordAt(fd, pos, size, payload)) return pos;
  }
  return size;
}

// Writes go to the two slots in turn, so a torn write spoils one and leaves the previous position
// in the other. Number 5 goes to byte 32, number 6 to byte 0. The caller holds mu_.
Err Spool::writeMark() {
  char b[kSlot] = {};
  ++markSeq_;
  PutU64(b, markSeq_);
  PutU64(b + 8, epoch_);
  PutU64(b + 16, consumed_);
  PutU32(b + 24, Crc(0, b, 24));
  // Never synced on its own: a kill keeps what the kernel holds, and a position lost
  // with the power only sends a few events again.
  return WriteAll(mark_.get(), b, kSlot, (markSeq_ % 2) * kSlot, dir_ + "/" + kConsumedFile);
}

Err Spool::rewrite() {
  const std::string path = dir_ + "/" + kDataFile;
  const std::string tmp = dir_ + "/" + kTempFile;
  // A leftover (or planted) name is removed, never opened: the new file is our own.
  if (::unlinkat(dir_fd_.get(), kTempFile, 0) != 0 && errno != ENOENT) {
    return PathError("remove", tmp, errno);
  }
  auto made = std::make_shared<UniqueFd>(
      ::openat(dir_fd_.get(), kTempFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made->valid()) return PathError("open", tmp, errno);
  const int fd = made->get();
  PendingFile pending(kTempFile, dir_fd_.get());
  const std::string h = Head(epoch_ + 1);
  if (Err err = WriteAll(fd, h.data(), h.size(), 0, tmp)) return err;
  // Record by record: a stretch skipped as damaged is left behind.
  std::string buf;
  std::uint64_t at = kHead;
  std::vector<std::uint64_t> moved;
  moved.reserve(entries_.size());
  for (const auto& e : entries_) {
    moved.push_back(at);
    for (std::uint64_t off = e.offset, left = kFrame + e.length; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, left));
      buf.resize(n);
      if (!ReadAt(data_->get(), buf.data(), n, off)) return PathError("read", path, errno);
      if (Err err = WriteAll(fd, buf.data(), n, at, tmp)) return err;
      off += n;
      at += n;
      left -= n;
    }
  }
  if (::fdatasync(fd) != 0) return PathError("fsync", tmp, errno);
  if (const int err = pending.RenameOver(kDataFile)) return PathError("rename", tmp, err);
  const int dirSync = SyncFolder(dir_fd_.get());
  Err dirErr = dirSync != 0 ? PathError("fsync", dir_, dirSync) : nullptr;
  for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].offset = moved[i];
  data_ = std::move(made);
  flushed_ = written_;  // the new file was flushed whole
  ++epoch_;
  end_ = at;
  consumed_ = kHead;
  if (Err err = writeMark()) return err;
  return dirErr;
}

Err Spool::Append(std::string_view payload) {
  const std::uint64_t need = kFrame + payload.size();
  if (payload.size() > kMaxRecord || (maxBytes_ > 0 && need > maxBytes_)) {
    return MakeError("an event of " + std::to_string(need) +
                     " bytes (framing included) is larger than the spool's bound of " +
                     std::to_string(maxBytes_ > 0 ? std::min<std::uint64_t>(maxBytes_, kMaxRecord)
                                                  : kMaxRecord) +
                     " bytes");
  }
  std::lock_guard lock(mu_);
  bool dropped = false;
  while (maxBytes_ > 0 && !entries_.empty() && end_ - consumed_ + need > maxBytes_) {
    entries_.pop_front();
    consumed_ = entries_.empty() ? end_ : entries_.front().offset;
    drops_.Add();
    dropped = true;
  }
  if (dropped) {
    logDropsLocked(false);
    if (Err err = writeMark()) return err;
    // Dropped records are skipped, not removed: once they outweigh the bound, the file is
    // written anew so that it stays within twice the bound.
    if (consumed_ - kHead > maxBytes_) {
      if (Err err = rewrite()) return err;
    }
  }

  std::string rec(kFrame + payload.size(), '\0');
  PutU32(rec.data(), static_cast<std::uint32_t>(payload.size()));
  PutU32(rec.data() + 4, RecordCrc(rec.data(), payload));
  std::memcpy(rec.data() + kFrame, payload.data(), payload.size());
  const std::string path = dir_ + "/" + kDataFile;
  if (Err err = WriteAll(data_->get(), rec.data(), rec.size(), end_, path)) {
    // Whatever part of the record reached the file is cut off again.
    [[maybe_unused]] int rc = ::ftruncate(data_->get(), static_cast<off_t>(end_));
    return err;
  }
  entries_.push_back({nextSeq_++, end_, static_cast<std::uint32_t>(payload.size())});
  end_ += need;
  ++written_;
  cv_.notify_all();
  appended_.notify_one();
  return nullptr;
}

Err Spool::Sync() {
  std::lock_guard lock(mu_);
  // written_ and flushed_ count records, not bytes. The lock is held through this flush, so
  // appends wait for it, unlike in writer.
  const std::uint64_t target = written_;
  if (::fdatasync(data_->get()) != 0) return PathError("fsync", dir_ + "/" + kDataFile, errno);
  flushed_ = std::max(flushed_, target);
  cv_.notify_all();
  return nullptr;
}

bool Spool::WaitFlushed(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Fixed at the call, so records appended later do not lengthen the wait.
  const std::uint64_t target = written_;
  return cv_.wait_for(lock, d, [&] { return flushed_ >= target; });
}

// Group commit: whatever was written while the previous flush ran goes out in the next
// one, so a storm costs one flush per disk round trip, not one per event.
void Spool::writer(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    appended_.wait_for(lock, stop, kIdleLook, [&] { return written_ != flushed_; });
    logDropsLocked(false);
    if (written_ == flushed_) continue;
    // Records added while the lock is released may miss this flush. If written_ goes from 7 to 9
    // meanwhile, flushed_ becomes 7 and the next round covers the other two.
    const std::uint64_t target = written_;
    // A shared reference, because rewrite may replace data_ while the lock is released.
    const std::shared_ptr<UniqueFd> file = data_;
    lock.unlock();
    const int rc = ::fdatasync(file->get());
    // Saved at once, as taking the lock again may change errno.
    const int errnum = errno;
    lock.lock();
    if (rc != 0) {
      // The kernel reports a failed write-back once; retrying would claim a success.
      log_->Error(tag_, "Unable to fetch Data",
                  "Event spool: flushing %s failed, the latest events may not survive a power "
                  "loss. Err: %v",
                  dir_ + "/" + kDataFile, PathError("fsync", dir_ + "/" + kDataFile, errnum));
    }
    // Moves on after a failure too, so the loop does not flush the same records over and over. A
    // rewrite or Sync may have brought it further meanwhile, hence the maximum.
    flushed_ = std::max(flushed_, target);
    cv_.notify_all();
  }
}

// Leaves the record in place until Pop is called with its number. Memory holds just the number,
// offset and length of each record; the payload is read from the file here.
Result<Front> Spool::Peek() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return MakeError("the event spool is empty");
  const Entry& e = entries_.front();
  Front f{e.seq, std::string(e.length, '\0')};
  if (!ReadAt(data_->get(), f.payload.data(), e.length, e.offset + kFrame)) {
    return PathError("read", dir_ + "/" + kDataFile, errno ? errno : EIO);
  }
  return f;
}

Err Spool::Pop(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (entries_.empty() || entries_.front().seq != seq) return nullptr;
  entries_.pop_front();
  consumed_ = entries_.empty() ? end_ : entries_.front().offset;
  cv_.notify_all();
  // The position first: on a full disk the rewrite fails, and the position alone must
  // keep the delivered events from going out again after a restart.
  if (Err err = writeMark()) return err;
  if (entries_.empty()) return rewrite();
  return nullptr;
}

std::size_t Spool::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t Spool::Bytes() const {
  std::lock_guard lock(mu_);
  // Waiting records with their frames, without the head or the consumed stretch: an end_ of 300
  // and a consumed_ of 116 give 184.
  return end_ - consumed_;
}

bool Spool::WaitForRecords(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // A timeout or a stop request gives false unless a record is there by then.
  return cv_.wait_for(lock, stop, d, [&] { return !entries_.empty(); });
}

bool Spool::WaitEmpty(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Pop notifies while it still holds the lock, so a waiter returns after the file has been
  // replaced.
  return cv_.wait_for(lock, d, [&] { return entries_.empty(); });
}

void Spool::logDropsLocked(bool force) {
  const auto n = drops_.Take(now_(), force);
  if (n == 0) return;
  log_->Warn(
      tag_,
      "Event spool full (limit %d bytes): dropped the %d oldest events since the last such line",
      maxBytes_, n);
}

}  // namespace zendrels::spool
