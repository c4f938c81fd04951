#include "events/process/proc_connector.h"

// clang-format off
#include <sys/socket.h>
#include <linux/netlink.h>
#include <linux/connector.h>
#include <linux/cn_proc.h>
// clang-format on
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/base/io.h"

namespace zendrels::events::process {
namespace {

using Clock = std::chrono::steady_clock;

// Large enough that a short stall of the reader (one delivery to the agent) loses nothing
// in a busy minute; what overflows anyway is caught by the next poll.
constexpr int kReceiveBuffer = 8 << 20;

// A process event is well under 128 bytes; the kernel never packs several in a datagram,
// but a generous buffer costs nothing.
constexpr std::size_t kDatagramMax = 4096;

Err SysError(std::string_view op, int errnum) {
  return MakeError(std::string(op) + ": " + ErrnoText(errnum));
}

// One subscription request; `op` is a proc_cn_mcast_op.
bool SendControl(int fd, std::uint32_t tag, std::uint32_t op, int& errnum) {
  // netlink header, connector header, then the operation; none of them needs padding.
  alignas(nlmsghdr) std::byte msg[sizeof(nlmsghdr) + sizeof(cn_msg) + sizeof op] = {};
  nlmsghdr nl{};
  nl.nlmsg_len = sizeof msg;
  nl.nlmsg_type = NLMSG_DONE;
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  // The kernel answers with ack one above ours and numbers the answer itself.
  cn.seq = tag;
  cn.ack = tag;
  cn.len = sizeof op;
  std::memcpy(msg, &nl, sizeof nl);
  std::memcpy(msg + sizeof nl, &cn, sizeof cn);
  std::memcpy(msg + sizeof nl + sizeof cn, &op, sizeof op);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(sizeof msg)) return true;
    if (n < 0 && errno == EINTR) continue;
    errnum = n < 0 ? errno : EIO;
    return false;
  }
}

std::uint32_t RandomSeq() {
  std::random_device rd;
  return rd();
}

}  // namespace

Result<std::unique_ptr<ProcConnector>> ProcConnector::Open(std::chrono::milliseconds answerWait) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!fd.valid()) return SysError("socket", errno);
  const int size = kReceiveBuffer;
  // The forced form lifts the system cap and needs the same privilege the connector does.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl me{};
  me.nl_family = AF_NETLINK;
  me.nl_groups = CN_IDX_PROC;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    return SysError("bind", errno);
  }
  const std::uint32_t tag = RandomSeq();
  int errnum = 0;
  if (!SendControl(fd.get(), tag, PROC_CN_MCAST_LISTEN, errnum)) {
    return SysError("subscribe", errnum);
  }
  std::unique_ptr<ProcConnector> c(new ProcConnector(std::move(fd)));

  // The kernel answers every request to all listeners; ours is the one acknowledging our
  // tag. A kernel that keeps quiet (another PID or user namespace) sends nothing at all.
  // Events or an overflow prove that the subscription holds as well: joining the group
  // already took the privilege the request needs.
  const auto deadline = Clock::now() + answerWait;
  std::vector<ProcConnectorEvent> events;
  bool flowing = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    events.clear();
    const ReadResult r = c->Read(events, left, -1, 64);
    if (r.err) return r.err;
    flowing = flowing || r.overflow;
    for (const auto& e : events) {
      if (e.kind != ProcConnectorEvent::Kind::kAck) {
        flowing = true;
      } else if (e.Ack == tag + 1) {
        if (e.Error != 0) return SysError("subscribe", static_cast<int>(e.Error));
        return c;
      }
    }
    if (flowing) return c;
  }
  return MakeError("subscribe: no answer from the kernel");
}

ProcConnector::~ProcConnector() {
  int errnum = 0;
  // The kernel counts listeners and sends nothing while none is left; a socket closed
  // without this would keep it sending for nobody.
  if (fd_.valid()) SendControl(fd_.get(), RandomSeq(), PROC_CN_MCAST_IGNORE, errnum);
}

ProcConnector::ReadResult ProcConnector::Read(std::vector<ProcConnectorEvent>& out,
                                              std::chrono::milliseconds wait, int wakeFd,
                                              std::size_t maxDatagrams) {
  ReadResult r;
  std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
  const int n = ::poll(fds.data(), wakeFd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
  if (n < 0 && errno != EINTR) {
    r.err = SysError("poll", errno);
    return r;
  }
  if (n <= 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) return r;

  alignas(nlmsghdr) std::byte buf[kDatagramMax];
  while (r.datagrams < maxDatagrams) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got =
        ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // Reported once per overflow; the queue goes on after it.
        r.overflow = true;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      r.err = SysError("recv", errno);
      break;
    }
    ++r.datagrams;
    // Only the kernel speaks for the connector; anything else is not decoded at all.
    if (from.nl_pid != 0) {
      ++r.malformed;
      continue;
    }
    const DecodeStats st =
        DecodeProcConnector(std::span<const std::byte>(buf, static_cast<std::size_t>(got)), out);
    r.malformed += st.malformed;
    r.overflow = r.overflow || st.overrun;
  }
  return r;
}

}  // namespace zendrels::events::process
