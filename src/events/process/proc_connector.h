#pragma once
// The kernel's process connector as an owned object: a netlink socket subscribed to
// process events for as long as the object lives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/errors.h"
#include "common/base/unique_fd.h"
#include "events/process/cn_proc_decode.h"

namespace zendrels::events::process {

class ProcConnector {
 public:
  // Opens the socket and subscribes, waiting up to `answerWait` for the kernel to grant
  // the subscription. The error says why events cannot be had: no permission, no
  // connector in this kernel or namespace, no answer.
  static Result<std::unique_ptr<ProcConnector>> Open(
      std::chrono::milliseconds answerWait = std::chrono::seconds(1));
  ~ProcConnector();  // unsubscribes and closes
  ProcConnector(const ProcConnector&) = delete;
  ProcConnector& operator=(const ProcConnector&) = delete;

  struct ReadResult {
    bool overflow = false;      // the socket dropped events (ENOBUFS or an in-band overrun)
    std::size_t malformed = 0;  // messages the decoder refused
    std::size_t datagrams = 0;
    Err err;  // a failure of the socket itself
  };

  // Waits up to `wait` for the first datagram, or until `wakeFd` (when not negative) is
  // readable, then takes what is queued, at most `maxDatagrams`, decoding into `out`.
  ReadResult Read(std::vector<ProcConnectorEvent>& out, std::chrono::milliseconds wait, int wakeFd,
                  std::size_t maxDatagrams);

  int Fd() const { return fd_.get(); }

 private:
  explicit ProcConnector(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zendrels::events::process
