#pragma once
// The floor of a process poll: the same reads with bare system calls. List /proc, and for
// every numeric entry one read of its status file and one read of its exe link; nothing is
// kept. The calls' results are the kernel's work, so nothing here can be optimised away.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace zendrels::bench {

// The number of processes read.
inline std::size_t ProcFloorRead() {
  alignas(dirent64) char dents[32 * 1024];
  char status[512];
  char link[PATH_MAX];
  char rel[32];
  std::size_t n = 0;
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (;;) {
    const ssize_t got = ::getdents64(dir, dents, sizeof dents);
    if (got <= 0) break;
    for (ssize_t off = 0; off < got;) {
      const auto* d = reinterpret_cast<const dirent64*>(dents + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      const std::size_t len = std::strlen(d->d_name);
      std::memcpy(rel, d->d_name, len);
      std::memcpy(rel + len, "/status", sizeof "/status");
      const int fd = ::openat(dir, rel, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      [[maybe_unused]] const ssize_t statusRead = ::read(fd, status, sizeof status);
      ::close(fd);
      std::memcpy(rel + len, "/exe", sizeof "/exe");
      [[maybe_unused]] const ssize_t linkRead = ::readlinkat(dir, rel, link, sizeof link);
      ++n;
    }
  }
  ::close(dir);
  return n;
}

}  // namespace zendrels::bench
