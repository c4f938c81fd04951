#include "common/logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/replace.h"

namespace zendrels::logger {

namespace {

namespace chr = std::chrono;
using Clock = chr::system_clock;

constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kGz = ".gz";
constexpr std::string_view kTmp = ".tmp";

struct NameParts {
  std::string dir;   // "." when the path has no directory part
  std::string stem;  // base name without extension
  std::string ext;   // extension with its dot, possibly empty
};

NameParts SplitName(const std::string& path) {
  NameParts p;
  const auto slash = path.rfind('/');
  std::string base;
  if (slash == std::string::npos) {
    p.dir = ".";
    base = path;
  } else {
    p.dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.stem = base;
  } else {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Creates every missing directory of dir; existing ones are left as they are.
Err MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return nullptr;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("cannot make directory", dir, ENOTDIR);
  }
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Err e = MakeDirs(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return PathError("cannot make directory", dir, errno);
  }
  return nullptr;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Gzips src into dst. The data goes to a temporary file beside dst that is synced and
// then renamed, and src is removed only after that, so a crash leaves either the
// uncompressed backup or a complete .gz, never neither. A rotation may remove src (with
// its temporary file) meanwhile to keep the count; files_mu orders the two, so that a
// removed backup never comes back as a .gz.
Err CompressFile(const std::string& src, const std::string& dst, const std::stop_token& stop,
                 std::mutex& files_mu) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return PathError("cannot open", src, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return PathError("cannot stat", src, errno);

  const std::string tmp = dst + std::string(kTmp);
  UniqueFd out;
  {
    std::lock_guard files(files_mu);
    if (!Exists(src)) return nullptr;  // removed by a rotation
    out.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  if (!out.valid()) return PathError("cannot create", tmp, errno);
  PendingFile pending(tmp);

  Deflater z;
  if (!z.ok()) return MakeError("cannot start gzip compression");
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  z_stream& zs = z.stream();
  bool eof = false;
  while (!eof) {
    if (stop.stop_requested()) return MakeError("compression of " + src + " abandoned");
    const ssize_t r = ::read(in.get(), ibuf.data(), ibuf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("cannot read", src, errno);
    }
    eof = r == 0;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(r);
    const int flush = eof ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return MakeError("gzip compression of " + src + " failed");
      const std::size_t have = obuf.size() - zs.avail_out;
      const std::string_view chunk(reinterpret_cast<const char*>(obuf.data()), have);
      if (const int err = WriteAll(out.get(), chunk)) return PathError("cannot write", tmp, err);
    } while (zs.avail_out == 0);
  }

  ::fchmod(out.get(), st.st_mode & 07777);
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    // Not permitted for an unprivileged process; the file stays ours.
  }
  if (::fsync(out.get()) != 0) return PathError("cannot sync", tmp, errno);
  if (out.reset() != 0) return PathError("cannot close", tmp, errno);
  std::lock_guard files(files_mu);
  if (!Exists(src)) return nullptr;  // removed by a rotation; tmp goes with `pending`
  if (const int err = pending.RenameOver(dst)) return PathError("cannot rename", tmp, err);
  SyncFolder(SplitName(dst).dir);
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) return PathError("cannot remove", src, errno);
  return nullptr;
}

struct Backup {
  std::string name;  // file name inside the directory
  Clock::time_point time;
  bool compressed = false;
};

int Digits(std::string_view s, std::size_t pos, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The backups of the log file that parts names, newest first.
std::vector<Backup> ListBackups(const NameParts& parts) {
  const std::string prefix = parts.stem + "-";
  const std::string gz_ext = parts.ext + std::string(kGz);
  std::vector<Backup> backups;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parts.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    Backup b;
    b.name = name;
    std::string_view middle(name);
    middle.remove_prefix(prefix.size());
    if (name.ends_with(gz_ext)) {
      b.compressed = true;
      middle.remove_suffix(gz_ext.size());
    } else if (name.ends_with(parts.ext)) {
      middle.remove_suffix(parts.ext.size());
    } else {
      continue;
    }
    if (!rotating_detail::ParseBackupTime(middle, b.time)) continue;
    backups.push_back(std::move(b));
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  return backups;
}

// Removes the temporary files of compressions that a stopped process left; only this
// writer's background task compresses, and it is not compressing now.
void RemoveInterruptedCompressions(const NameParts& parts) {
  const std::string prefix = parts.stem + "-";
  const std::string tmp_ext = parts.ext + std::string(kGz) + std::string(kTmp);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parts.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(tmp_ext)) continue;
    std::string_view middle(name);
    middle.remove_prefix(prefix.size());
    middle.remove_suffix(tmp_ext.size());
    Clock::time_point t;
    if (rotating_detail::ParseBackupTime(middle, t)) ::unlink(it->path().c_str());
  }
}

std::string PlainName(const Backup& b) {
  return b.compressed ? b.name.substr(0, b.name.size() - kGz.size()) : b.name;
}

// Removes the oldest backups (with what their compression left) so that one more still
// keeps the count; the caller holds the lock of the backups.
void MakeRoomForBackup(const NameParts& parts, std::int64_t max_backups) {
  if (max_backups <= 0) return;
  std::set<std::string> counted;
  for (const Backup& b : ListBackups(parts)) {
    const std::string plain = PlainName(b);
    counted.insert(plain);
    if (static_cast<std::int64_t>(counted.size()) < max_backups) continue;
    ::unlink(JoinPath(parts.dir, b.name).c_str());
    ::unlink(JoinPath(parts.dir, plain + std::string(kGz) + std::string(kTmp)).c_str());
  }
}

}  // namespace

namespace rotating_detail {

std::string BackupTimeText(Clock::time_point t) {
  const auto ms = chr::floor<chr::milliseconds>(t);
  const auto day = chr::floor<chr::days>(ms);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d-%02d-%02d.%03d",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), 'T', static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

bool ParseBackupTime(std::string_view s, Clock::time_point& out) {
  // 2006-01-02T15-04-05.000
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return false;
  }
  bool ok = true;
  const int y = Digits(s, 0, 4, ok), mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  const int h = Digits(s, 11, 2, ok), mi = Digits(s, 14, 2, ok), sec = Digits(s, 17, 2, ok);
  const int ms = Digits(s, 20, 3, ok);
  if (!ok || h > 23 || mi > 59 || sec > 59) return false;
  const chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                                chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return false;
  out = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) +
        chr::milliseconds(ms);
  return true;
}

}  // namespace rotating_detail

RotatingWriter::RotatingWriter(RotatingOptions options) : options_(std::move(options)) {}

RotatingWriter::~RotatingWriter() {
  Close();
}

Err RotatingWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  const auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_bytes) {
    return MakeError("write length " + std::to_string(len) + " exceeds maximum file size " +
                     std::to_string(options_.max_bytes));
  }
  if (!fd_.valid()) {
    if (Err e = openExistingOrNew(data.size())) return e;
  } else if (size_ + len > options_.max_bytes) {
    if (Err e = rotate()) return e;
  }
  if (const int err = WriteAll(fd_.get(), data)) {
    return PathError("cannot write", options_.filename, err);
  }
  size_ += len;
  return nullptr;
}

Err RotatingWriter::Close() {
  std::lock_guard lk(mu_);
  Err err;
  if (fd_.valid() && fd_.reset() != 0) err = PathError("cannot close", options_.filename, errno);
  if (mill_.joinable()) {
    mill_.request_stop();
    mill_.join();
    mill_ = std::jthread();
  }
  return err;
}

bool RotatingWriter::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mill_mu_);
  return idle_cv_.wait_for(lk, timeout, [this] { return !mill_pending_ && !mill_busy_; });
}

Err RotatingWriter::openExistingOrNew(std::size_t write_len) {
  requestMill();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return PathError("cannot stat", options_.filename, errno);
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) > options_.max_bytes) return rotate();
  UniqueFd fd(::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return openNew();  // unusable as it is: move it aside and start afresh
  fd_ = std::move(fd);
  size_ = st.st_size;
  return nullptr;
}

Err RotatingWriter::openNew() {
  const NameParts parts = SplitName(options_.filename);
  if (Err e = MakeDirs(parts.dir)) return e;

  mode_t mode = kFileMode;
  bool moved = false;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // The oldest backups go first, so that there are never more than the count.
    std::lock_guard files(files_mu_);
    MakeRoomForBackup(parts, options_.max_backups);
    const std::string backup = backupName();
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return PathError("cannot rename", options_.filename, errno);
    }
    moved = true;
  }
  UniqueFd fd(
      ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("cannot open", options_.filename, errno);
  ::fchmod(fd.get(), mode);  // the umask must not narrow what the old file had
  if (moved && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    // Only a privileged process may give the file away; then it stays ours.
  }
  fd_ = std::move(fd);
  size_ = 0;
  return nullptr;
}

Err RotatingWriter::rotate() {
  fd_.reset();
  if (Err e = openNew()) return e;
  requestMill();
  return nullptr;
}

std::string RotatingWriter::backupName() {
  const NameParts parts = SplitName(options_.filename);
  // Two rotations within one millisecond would otherwise share a name; step the later
  // one forward so that names stay unique and keep their order.
  auto t = std::max(chr::floor<chr::milliseconds>(Clock::now()),
                    chr::floor<chr::milliseconds>(last_backup_) + chr::milliseconds(1));
  for (;;) {
    std::string name =
        JoinPath(parts.dir, parts.stem + "-" + rotating_detail::BackupTimeText(t) + parts.ext);
    if (!Exists(name) && !Exists(name + std::string(kGz))) {
      last_backup_ = t;
      return name;
    }
    t += chr::milliseconds(1);
  }
}

void RotatingWriter::requestMill() {
  {
    std::lock_guard lk(mill_mu_);
    mill_pending_ = true;
  }
  if (!mill_.joinable()) {
    try {
      mill_ = std::jthread([this](std::stop_token stop) { millLoop(std::move(stop)); });
    } catch (const std::system_error&) {
      // No thread to spare: the next opening or rotation tries again.
      std::lock_guard lk(mill_mu_);
      mill_pending_ = false;
      idle_cv_.notify_all();
      return;
    }
  }
  mill_cv_.notify_one();
}

void RotatingWriter::millLoop(std::stop_token stop) {
  std::unique_lock lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, stop, [this] { return mill_pending_; });
    if (stop.stop_requested()) break;
    mill_pending_ = false;
    mill_busy_ = true;
    lk.unlock();
    try {
      millOnce(stop);
    } catch (...) {
      // Trimming is best effort; the next rotation tries again.
    }
    lk.lock();
    mill_busy_ = false;
    idle_cv_.notify_all();
  }
  mill_pending_ = false;
  mill_busy_ = false;
  idle_cv_.notify_all();
}

void RotatingWriter::millOnce(const std::stop_token& stop) {
  const NameParts parts = SplitName(options_.filename);
  std::vector<Backup> remaining;
  {
    std::lock_guard files(files_mu_);
    RemoveInterruptedCompressions(parts);
    std::vector<Backup> backups = ListBackups(parts);
    std::set<std::string> counted;  // a backup and its .gz count once
    const auto cutoff = Clock::now() - chr::days(options_.max_age_days);
    for (auto& b : backups) {
      bool remove = false;
      if (options_.max_backups > 0) {
        counted.insert(PlainName(b));
        remove = static_cast<std::int64_t>(counted.size()) > options_.max_backups;
      }
      if (options_.max_age_days > 0 && b.time < cutoff) remove = true;
      if (remove) {
        ::unlink(JoinPath(parts.dir, b.name).c_str());
      } else {
        remaining.push_back(std::move(b));
      }
    }
  }

  if (!options_.compress) return;
  std::set<std::string> have_gz;
  for (const auto& b : remaining) {
    if (b.compressed) have_gz.insert(PlainName(b));
  }
  for (const auto& b : remaining) {
    if (b.compressed) continue;
    if (stop.stop_requested()) return;
    const std::string src = JoinPath(parts.dir, b.name);
    if (have_gz.contains(b.name)) {
      // A finished .gz is only ever renamed into place, so the copy left beside it by an
      // interrupted run is redundant.
      ::unlink(src.c_str());
      continue;
    }
    CompressFile(src, src + std::string(kGz), stop, files_mu_);
  }
}

}  // namespace zendrels::logger
