#pragma once
// Decoding of what the kernel's process connector sends: netlink datagrams, each holding
// connector messages whose payload is one process event. Pure, so it can be checked on
// captured bytes; the socket lives in proc_connector.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zendrels::events::process {

struct ProcConnectorEvent {
  enum class Kind : std::uint8_t {
    kFork,  // a new process (not a new thread); Pid is the child
    kExec,  // Pid replaced its program
    kExit,  // Pid ended (its last thread-group leader exit; threads are left out)
    kAck,   // the answer to a subscription request; Seq, Ack and Error say which and how
  };
  Kind kind = Kind::kExec;
  std::int32_t Pid = 0;
  std::uint32_t Seq = 0;
  std::uint32_t Ack = 0;
  std::uint32_t Error = 0;  // an errno value; 0 when the request was granted

  bool operator==(const ProcConnectorEvent&) const = default;
};

struct DecodeStats {
  std::size_t malformed = 0;  // messages cut short, of another connector or of odd length
  bool overrun = false;       // the kernel reported lost messages in-band
};

// Appends the events of one datagram to `out` in the order they came. Events this watcher
// has no use for (uid, gid, sid, ptrace, comm, coredump, thread starts and ends) are left
// out. Never reads outside `datagram`, whatever its bytes.
DecodeStats DecodeProcConnector(std::span<const std::byte> datagram,
                                std::vector<ProcConnectorEvent>& out);

}  // namespace zendrels::events::process
