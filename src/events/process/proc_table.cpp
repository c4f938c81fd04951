#include "events/process/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/io.h"
#include "common/base/unique_fd.h"

namespace zendrels::events::process {
namespace {

// The name line comes first in every status file; a short read keeps the copy small
// (the kernel renders the whole file either way).
constexpr std::size_t kStatusHead = 512;
constexpr std::size_t kDirBuffer = 32 * 1024;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

ssize_t ReadOnce(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

bool ParsePid(std::string_view name, std::int32_t& pid) {
  if (name.empty() || name.size() > 10) return false;
  std::int64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  pid = static_cast<std::int32_t>(v);
  return true;
}

std::string_view StatusName(std::string_view status) {
  constexpr std::string_view kKey = "Name:";
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    if (line.substr(0, kKey.size()) == kKey) {
      line.remove_prefix(kKey.size());
      while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
      while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
      return line;
    }
    pos = end + 1;
  }
  return {};
}

Result<std::vector<ProcEntry>> ProcTableReader::ReadAll() const {
  std::vector<ProcEntry> out;
  out.reserve(SizeHint());
  Err err = ForEach([&out](const ProcView& p) {
    ProcEntry& e = out.emplace_back();
    e.Pid = p.Pid;
    e.Name = p.Name;
    e.ExePath = p.ExePath;
  });
  if (err) return err;
  return out;
}

std::size_t ProcTableReader::SizeHint() const {
  // Bounded, so that a strange file system's count cannot reserve an absurd amount.
  constexpr std::size_t kMaxHint = 1 << 16;
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return 0;
  return std::min(static_cast<std::size_t>(st.st_nlink), kMaxHint);
}

Err ProcTableReader::forEach(void* visit, void (*call)(void*, const ProcView&)) const {
  // One descriptor for the root; every per-process file is reached relative to it, so
  // no path is built from the root text and no directory of a process is opened.
  UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return PathError("open", root_, errno);

  alignas(dirent64) char dents[kDirBuffer];
  char status[kStatusHead];
  char link[PATH_MAX];
  // "<pid>/status" and "<pid>/exe"; a pid has at most 10 digits.
  char rel[32];

  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), dents, sizeof dents);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("readdirent", root_, errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(dents + off);
      off += d->d_reclen;
      const std::size_t len = std::strlen(d->d_name);
      ProcView e;
      if (!ParsePid(std::string_view(d->d_name, len), e.Pid)) continue;

      std::memcpy(rel, d->d_name, len);
      std::memcpy(rel + len, "/status", sizeof "/status");
      UniqueFd fd(::openat(dir.get(), rel, O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        // Gone since the listing: not part of the table.
        if (errno == ENOENT || errno == ESRCH) continue;
      } else {
        const ssize_t got = ReadOnce(fd.get(), status, sizeof status);
        fd.reset();
        if (got > 0) e.Name = StatusName(std::string_view(status, static_cast<std::size_t>(got)));
      }

      std::memcpy(rel + len, "/exe", sizeof "/exe");
      const ssize_t ln = ::readlinkat(dir.get(), rel, link, sizeof link);
      if (ln > 0) e.ExePath = std::string_view(link, static_cast<std::size_t>(ln));
      call(visit, e);
    }
  }
  return nullptr;
}

}  // namespace zendrels::events::process
