#include "common/pipes/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zendrels::pipes {
namespace {

Err SysError(std::string_view op, std::string_view path, std::string_view call, int err) {
  std::string text(op);
  text += " unix ";
  text += path;
  text += ": ";
  text += call;
  text += ": ";
  text += std::strerror(err);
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
  if (rc < 0) return Err(MakeError(std::string("poll: ") + std::strerror(errno)));
  if (rc == 0) return Err(MakeError("i/o timeout"));
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Err(MakeError(std::string("read: ") + std::strerror(errno)));
  }
}

Err Conn::WriteAll(std::string_view data) {
  if (!fd_.valid()) return MakeError("write on closed connection");
  while (!data.empty()) {
    ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return MakeError(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return nullptr;
}

Err Conn::CloseWrite() {
  if (fd_.valid() && ::shutdown(fd_.get(), SHUT_WR) != 0) {
    return MakeError(std::string("shutdown: ") + std::strerror(errno));
  }
  return nullptr;
}

Err Conn::Close() {
  if (!fd_.valid()) return nullptr;
  if (fd_.reset() != 0) return MakeError(std::string("close: ") + std::strerror(errno));
  return nullptr;
}

Result<PeerCred> Conn::Peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Err(MakeError(std::string("getsockopt SO_PEERCRED: ") + std::strerror(errno)));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

Listener::Listener(UniqueFd fd, UniqueFd wake, std::string path)
    : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)) {}

Listener::~Listener() { Close(); }  // a second close only reports ErrClosed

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
      return Err(MakeError(std::string("poll: ") + std::strerror(errno)));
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
  if (fd_.reset() != 0) return MakeError(std::string("close: ") + std::strerror(errno));
  return nullptr;
}

Err Listener::RestrictToOwner() {
  if (::chmod(path_.c_str(), 0600) != 0) {
    return MakeError("chmod " + path_ + ": " + std::strerror(errno));
  }
  return nullptr;
}

Result<std::unique_ptr<Listener>> CreatePipe(const std::string& path, const PipeConfig& /*cfg*/) {
  ::unlink(path.c_str());  // a stale socket file from an earlier run would block bind
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return Err(SysError("listen", path, "bind", EINVAL));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Err(SysError("listen", path, "socket", errno));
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

Result<std::unique_ptr<Conn>> DialPipe(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return Err(SysError("dial", path, "connect", EINVAL));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Err(SysError("dial", path, "socket", errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A full backlog makes a unix connect wait; that wait is what the time-out bounds.
    if (errno != EAGAIN && errno != EINPROGRESS) return Err(SysError("dial", path, "connect", errno));
    int ready = PollOne(fd.get(), POLLOUT, timeout);
    if (ready == 0) return Err(SysError("dial", path, "connect", ETIMEDOUT));
    if (ready < 0) return Err(SysError("dial", path, "connect", errno));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Err(SysError("dial", path, "connect", soerr));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<Conn>(std::move(fd));
}

}  // namespace zendrels::pipes
