#include "common/pipes/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base/io.h"

namespace zendrels::pipes {
const Err& ErrTimeout() {
  static const Err err = MakeError("i/o timeout");
  return err;
}

bool IsTimeout(const Err& err) {
  return err && err == ErrTimeout();
}

namespace {

Err SysError(std::string_view op, std::string_view path, std::string_view call, int err) {
  std::string text(op);
  text += " unix ";
  text += path;
  text += ": ";
  text += call;
  text += ": ";
  text += LibcErrnoText(err);
  return MakeError(std::move(text));
}

// Fills a unix socket address; paths that do not fit are refused, as the kernel would.
bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

int PollOne(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    int rc = ::poll(&p, 1, ms);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

Result<std::size_t> Conn::Read(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  if (!fd_.valid()) return Err(MakeError("read on closed connection"));
  int rc = PollOne(fd_.get(), POLLIN, timeout);
  if (rc < 0) return Err(MakeError(std::string("poll: ") + LibcErrnoText(errno)));
  if (rc == 0) return ErrTimeout();
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Err(MakeError(std::string("read: ") + LibcErrnoText(errno)));
  }
}

Result<bool> Conn::WaitReadable(std::chrono::milliseconds timeout) {
  if (!fd_.valid()) return Err(MakeError("wait on closed connection"));
  const int rc = PollOne(fd_.get(), POLLIN, timeout);
  if (rc < 0) return Err(MakeError(std::string("poll: ") + LibcErrnoText(errno)));
  return rc > 0;
}

Err Conn::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
  if (!fd_.valid()) return MakeError("write on closed connection");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return MakeError(std::string("write: ") + LibcErrnoText(errno));
    }
    auto wait = std::chrono::milliseconds(-1);
    if (timeout.count() >= 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return ErrTimeout();
      wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    }
    const int rc = PollOne(fd_.get(), POLLOUT, wait);
    if (rc < 0) return MakeError(std::string("poll: ") + LibcErrnoText(errno));
    if (rc == 0) return ErrTimeout();
  }
  return nullptr;
}

void Conn::DiscardPending(std::size_t limit) {
  char buf[4096];
  while (fd_.valid() && limit > 0) {
    const ssize_t got = ::recv(fd_.get(), buf, std::min(limit, sizeof buf), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    limit -= static_cast<std::size_t>(got);
  }
}

void Conn::Abort() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Err Conn::CloseWrite() {
  if (fd_.valid() && ::shutdown(fd_.get(), SHUT_WR) != 0) {
    return MakeError(std::string("shutdown: ") + LibcErrnoText(errno));
  }
  return nullptr;
}

Err Conn::Close() {
  if (!fd_.valid()) return nullptr;
  if (fd_.reset() != 0) return MakeError(std::string("close: ") + LibcErrnoText(errno));
  return nullptr;
}

Result<PeerCred> Conn::Peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Err(MakeError(std::string("getsockopt SO_PEERCRED: ") + LibcErrnoText(errno)));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

Listener::Listener(UniqueFd fd, UniqueFd wake, std::string path)
    : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)) {}

Listener::~Listener() {
  Close();
}  // a second close only reports ErrClosed

const Err& Listener::ErrClosed() {
  static const Err err = MakeError("use of closed network connection");
  return err;
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed();
    accepting_ = true;
  }
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    std::lock_guard lock(mu_);
    if (closed_) {
      accepting_ = false;
      fd_.reset();
      return ErrClosed();
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      accepting_ = false;
      return Err(MakeError(std::string("poll: ") + LibcErrnoText(errno)));
    }
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // The peer may have given up between poll and accept; keep listening.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      accepting_ = false;
      return Err(SysError("accept", path_, "accept", errno));
    }
    accepting_ = false;
    return std::make_unique<Conn>(UniqueFd(c));
  }
}

Err Listener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed();
  closed_ = true;
  ::unlink(path_.c_str());
  if (accepting_) {
    // The accepting thread owns the descriptor while it waits; wake it and let it close.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_.get(), &one, sizeof one);
    return nullptr;
  }
  if (fd_.reset() != 0) return MakeError(std::string("close: ") + LibcErrnoText(errno));
  return nullptr;
}

Result<std::unique_ptr<Listener>> CreatePipe(const std::string& path, const PipeConfig& cfg) {
  ::unlink(path.c_str());  // a stale socket file from an earlier run would block bind
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return Err(SysError("listen", path, "bind", EINVAL));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Err(SysError("listen", path, "socket", errno));
  // bind gives the new file the socket's own mode (less the umask): setting it here leaves
  // no moment in which the file is open to others, and nothing is changed through the
  // path, where a planted link could redirect it.
  if (cfg.OwnerOnly && ::fchmod(fd.get(), 0600) != 0) {
    return Err(SysError("listen", path, "fchmod", errno));
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Err(SysError("listen", path, "bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Err(SysError("listen", path, "listen", e));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    int e = errno;
    ::unlink(path.c_str());
    return Err(SysError("listen", path, "eventfd", e));
  }
  return std::make_unique<Listener>(std::move(fd), std::move(wake), path);
}

Result<std::unique_ptr<Conn>> DialPipe(const std::string& path, std::chrono::milliseconds timeout,
                                       std::stop_token stop) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return Err(SysError("dial", path, "connect", EINVAL));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Err(SysError("dial", path, "connect", errno));
  // A unix connect to a full listen queue does not go on in the background: a
  // non-blocking one only reports EAGAIN. A blocking one sleeps until the listener takes
  // a connection, for at most the send time-out; short slices of it let the caller's
  // token end the wait.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A zero send time-out would mean no limit at all.
  auto slice = timeout.count() < 0 ? kSlice
                                   : std::clamp(timeout, std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(kSlice));
  for (;;) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(slice.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(slice.count() % 1000 * 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EAGAIN && errno != EINTR) return Err(SysError("dial", path, "connect", errno));
    // Only a wait is cut short: a listener with room is connected to even after a stop.
    if (stop.stop_requested()) return Err(MakeError("dial unix " + path + ": connect: cancelled"));
    slice = kSlice;
    if (timeout.count() >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Err(MakeError("dial unix " + path + ": connect: the listen queue stayed full for " +
                             std::to_string(timeout.count()) + "ms"));
      }
      slice = std::min(slice, left);
    }
  }
  const timeval none{};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::make_unique<Conn>(std::move(fd));
}

}  // namespace zendrels::pipes
