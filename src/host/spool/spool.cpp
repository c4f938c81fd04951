#include "host/spool/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/base/io.h"

namespace zendrels::spool {
namespace {

constexpr char kMagic[8] = {'Z', 'R', 'S', 'P', 'O', 'O', 'L', '1'};
constexpr std::uint64_t kHead = 16;  // magic, epoch
constexpr std::uint64_t kFrame = 8;  // length, checksum
constexpr std::size_t kSlot = 32;    // mark slot: seq, epoch, offset, checksum, padding
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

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
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return nullptr;
}

// Reads exactly n bytes; false at a short file or an error.
bool ReadAt(int fd, char* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

Err SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return PathError("fsync", dir, errno);
  return nullptr;
}

std::string Head(std::uint64_t epoch) {
  std::string h(kHead, '\0');
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  PutU64(h.data() + 8, epoch);
  return h;
}

}  // namespace

Spool::Spool(std::string dir, std::uint64_t maxBytes, logger::LogPtr log, std::string tag)
    : dir_(std::move(dir)), maxBytes_(maxBytes), log_(std::move(log)), tag_(std::move(tag)) {}

Spool::~Spool() {
  std::lock_guard lock(mu_);
  endBurstLocked();
  if (mark_.valid()) ::fdatasync(mark_.get());
}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& dir, std::uint64_t maxBytes,
                                           logger::LogPtr log, std::string tag) {
  std::unique_ptr<Spool> s(new Spool(dir, maxBytes, std::move(log), std::move(tag)));
  std::lock_guard lock(s->mu_);
  if (Err err = s->load()) return err;
  return s;
}

Err Spool::load() {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir_, ec)) {
    std::filesystem::create_directories(dir_, ec);
    if (ec) return MakeError("mkdir " + dir_ + ": " + ec.message());
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
  }
  const std::string path = dir_ + "/" + kDataFile;
  data_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!data_.valid()) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(data_.get(), &st) != 0) return PathError("stat", path, errno);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  char head[kHead];
  if (size < kHead) {
    // Only a start cut short while making the file leaves a partial head: nothing to keep.
    if (size > 0) {
      log_->Warn(tag_, "Event spool %s: an incomplete head of %d bytes was dropped", path, size);
    }
    const std::string h = Head(1);
    if (::ftruncate(data_.get(), 0) != 0) return PathError("truncate", path, errno);
    if (Err err = WriteAll(data_.get(), h.data(), h.size(), 0, path)) return err;
    if (::fdatasync(data_.get()) != 0) return PathError("fsync", path, errno);
    size = kHead;
  } else if (!ReadAt(data_.get(), head, kHead, 0)) {
    return PathError("read", path, errno);
  } else if (std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    return MakeError(path + " is not an event spool; leaving it alone");
  }
  if (size >= kHead && ReadAt(data_.get(), head, kHead, 0)) epoch_ = GetU64(head + 8);

  const std::string markPath = dir_ + "/" + kConsumedFile;
  mark_.reset(::open(markPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!mark_.valid()) return PathError("open", markPath, errno);
  // Two processes sharing one folder would hand out the same events twice.
  if (::flock(mark_.get(), LOCK_EX | LOCK_NB) != 0) {
    return MakeError(dir_ + " is in use by another process");
  }
  consumed_ = kHead;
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
  consumed_ = std::min(consumed_, size);

  std::uint64_t pos = consumed_;
  std::string payload;
  while (pos < size) {
    char frame[kFrame];
    if (size - pos < kFrame || !ReadAt(data_.get(), frame, kFrame, pos)) break;
    const std::uint32_t len = GetU32(frame);
    if (len > kMaxRecord || size - pos - kFrame < len) break;
    payload.resize(len);
    if (!ReadAt(data_.get(), payload.data(), len, pos + kFrame)) break;
    if (RecordCrc(frame, payload) != GetU32(frame + 4)) break;
    entries_.push_back({nextSeq_++, pos, len});
    pos += kFrame + len;
  }
  if (pos < size) {
    log_->Warn(tag_, "Event spool %s: torn record at byte %d dropped (%d bytes); %d events kept",
               path, pos, size - pos, entries_.size());
    if (::ftruncate(data_.get(), static_cast<off_t>(pos)) != 0) {
      return PathError("truncate", path, errno);
    }
    if (::fdatasync(data_.get()) != 0) return PathError("fsync", path, errno);
  }
  end_ = pos;
  if (entries_.empty() && consumed_ > kHead) return rewrite();
  return nullptr;
}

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
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return PathError("open", tmp, errno);
  auto fail = [&](Err err) {
    ::unlink(tmp.c_str());
    return err;
  };
  const std::string h = Head(epoch_ + 1);
  if (Err err = WriteAll(fd.get(), h.data(), h.size(), 0, tmp)) return fail(err);
  std::string buf;
  for (std::uint64_t off = consumed_; off < end_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, end_ - off));
    buf.resize(n);
    if (!ReadAt(data_.get(), buf.data(), n, off)) return fail(PathError("read", path, errno));
    if (Err err = WriteAll(fd.get(), buf.data(), n, kHead + off - consumed_, tmp)) return fail(err);
    off += n;
  }
  if (::fdatasync(fd.get()) != 0) return fail(PathError("fsync", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathError("rename", tmp, errno));
  Err dirErr = SyncDir(dir_);
  const std::uint64_t shift = consumed_ - kHead;
  for (auto& e : entries_) e.offset -= shift;
  data_ = std::move(fd);
  ++epoch_;
  end_ -= shift;
  consumed_ = kHead;
  if (Err err = writeMark()) return err;
  return dirErr;
}

Err Spool::Append(std::string_view payload) {
  if (payload.size() > kMaxRecord) return MakeError("event too large for the spool");
  const std::uint64_t need = kFrame + payload.size();
  std::lock_guard lock(mu_);
  bool dropped = false;
  while (maxBytes_ > 0 && !entries_.empty() && end_ - consumed_ + need > maxBytes_) {
    entries_.pop_front();
    consumed_ = entries_.empty() ? end_ : entries_.front().offset;
    ++dropped_;
    dropped = true;
  }
  if (dropped) {
    if (Err err = writeMark()) return err;
    // Dropped records are skipped, not removed: once they outweigh the bound, the file is
    // written anew so that it stays within twice the bound.
    if (consumed_ - kHead > maxBytes_) {
      if (Err err = rewrite()) return err;
    }
  } else {
    endBurstLocked();
  }

  std::string rec(kFrame + payload.size(), '\0');
  PutU32(rec.data(), static_cast<std::uint32_t>(payload.size()));
  PutU32(rec.data() + 4, RecordCrc(rec.data(), payload));
  std::memcpy(rec.data() + kFrame, payload.data(), payload.size());
  const std::string path = dir_ + "/" + kDataFile;
  Err err = WriteAll(data_.get(), rec.data(), rec.size(), end_, path);
  if (!err && ::fdatasync(data_.get()) != 0) err = PathError("fsync", path, errno);
  if (err) {
    // Whatever part of the record reached the file is cut off again.
    [[maybe_unused]] int rc = ::ftruncate(data_.get(), static_cast<off_t>(end_));
    return err;
  }
  entries_.push_back({nextSeq_++, end_, static_cast<std::uint32_t>(payload.size())});
  end_ += need;
  cv_.notify_all();
  return nullptr;
}

Result<Front> Spool::Peek() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return MakeError("the event spool is empty");
  const Entry& e = entries_.front();
  Front f{e.seq, std::string(e.length, '\0')};
  if (!ReadAt(data_.get(), f.payload.data(), e.length, e.offset + kFrame)) {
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
  return entries_.empty() ? rewrite() : writeMark();
}

std::size_t Spool::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t Spool::Bytes() const {
  std::lock_guard lock(mu_);
  return end_ - consumed_;
}

bool Spool::WaitForRecords(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, d, [&] { return !entries_.empty(); });
}

bool Spool::WaitEmpty(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return entries_.empty(); });
}

void Spool::EndDropBurst() {
  std::lock_guard lock(mu_);
  endBurstLocked();
}

void Spool::endBurstLocked() {
  if (dropped_ == 0) return;
  log_->Warn(tag_, "Event spool full (limit %d bytes): dropped the %d oldest events", maxBytes_,
             dropped_);
  dropped_ = 0;
}

}  // namespace zendrels::spool
