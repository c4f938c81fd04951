#include "events/process/cn_proc_decode.h"

// clang-format off
#include <linux/netlink.h>
#include <linux/connector.h>
#include <linux/cn_proc.h>
// clang-format on

#include <cstddef>
#include <cstring>

namespace zendrels::events::process {
namespace {

// The union starts after what, cpu and the 8-byte timestamp.
constexpr std::size_t kDataOffset = offsetof(proc_event, event_data);

template <class T>
T Load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One connector message; false when it is not a well-formed process-connector message.
bool DecodeConnectorMessage(const std::byte* p, std::size_t n,
                            std::vector<ProcConnectorEvent>& out) {
  if (n < sizeof(cn_msg)) return false;
  const auto cn = Load<cn_msg>(p);
  if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC) return false;
  if (cn.len > n - sizeof(cn_msg) || cn.len < kDataOffset) return false;
  const std::byte* ev = p + sizeof(cn_msg);
  const std::size_t evLen = cn.len;
  // The kernel's struct may grow at its end; only the part this build knows is read, and a
  // message shorter than the member it announces is refused.
  proc_event pe;
  std::memset(&pe, 0, sizeof pe);
  std::memcpy(&pe, ev, evLen < sizeof pe ? evLen : sizeof pe);
  auto needs = [&](std::size_t member) { return evLen >= kDataOffset + member; };

  ProcConnectorEvent e;
  switch (pe.what) {
    case proc_event::PROC_EVENT_NONE:
      if (!needs(sizeof pe.event_data.ack)) return false;
      e.kind = ProcConnectorEvent::Kind::kAck;
      e.Seq = cn.seq;
      e.Ack = cn.ack;
      e.Error = pe.event_data.ack.err;
      break;
    case proc_event::PROC_EVENT_FORK:
      if (!needs(sizeof pe.event_data.fork)) return false;
      if (pe.event_data.fork.child_pid != pe.event_data.fork.child_tgid) return true;
      e.kind = ProcConnectorEvent::Kind::kFork;
      e.Pid = pe.event_data.fork.child_tgid;
      break;
    case proc_event::PROC_EVENT_EXEC:
      if (!needs(sizeof pe.event_data.exec)) return false;
      e.kind = ProcConnectorEvent::Kind::kExec;
      e.Pid = pe.event_data.exec.process_tgid;
      break;
    case proc_event::PROC_EVENT_EXIT:
      // Older kernels stop after exit_signal; the parent fields are not needed.
      if (!needs(offsetof(proc_event, event_data.exit.parent_pid) - kDataOffset)) return false;
      if (pe.event_data.exit.process_pid != pe.event_data.exit.process_tgid) return true;
      e.kind = ProcConnectorEvent::Kind::kExit;
      e.Pid = pe.event_data.exit.process_tgid;
      break;
    default:
      return true;
  }
  out.push_back(e);
  return true;
}

}  // namespace

DecodeStats DecodeProcConnector(std::span<const std::byte> datagram,
                                std::vector<ProcConnectorEvent>& out) {
  DecodeStats st;
  const std::byte* p = datagram.data();
  std::size_t left = datagram.size();
  while (left >= sizeof(nlmsghdr)) {
    const auto h = Load<nlmsghdr>(p);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) {
      ++st.malformed;
      break;
    }
    if (h.nlmsg_type == NLMSG_OVERRUN) {
      st.overrun = true;
    } else if (h.nlmsg_type != NLMSG_NOOP && h.nlmsg_type != NLMSG_ERROR) {
      if (!DecodeConnectorMessage(p + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN, out)) {
        ++st.malformed;
      }
    }
    const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= left) {
      left = 0;  // the last message needs no padding after it
      break;
    }
    p += step;
    left -= step;
  }
  if (left > 0 && left < sizeof(nlmsghdr)) ++st.malformed;
  return st;
}

}  // namespace zendrels::events::process
