// Datagrams of the kernel's process connector. Only the kernel may send them, but the
// decoder is the one reader of raw socket bytes in the process watcher, so it is held to
// the same standard as the readers of the agent's input: no read outside the datagram and
// no event from a message that is not whole.

#include <cstdlib>
#include <span>
#include <vector>

#include "events/process/cn_proc_decode.h"
#include "fuzz_support.h"

using namespace zendrels;
using events::process::ProcConnectorEvent;

namespace {

// The smallest message an event can come from: netlink header, connector header, and the
// event's header up to its data.
constexpr std::size_t kSmallestMessage = 16 + 20 + 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's length, so that ASan sees a read past its end.
  std::vector<std::byte> datagram(reinterpret_cast<const std::byte*>(data),
                                  reinterpret_cast<const std::byte*>(data) + size);
  std::vector<ProcConnectorEvent> out;
  const auto st = events::process::DecodeProcConnector(std::span(datagram), out);
  if (out.size() * kSmallestMessage > size) std::abort();
  if (st.malformed > size) std::abort();
  for (const auto& e : out) {
    if (e.kind > ProcConnectorEvent::Kind::kAck) std::abort();
    if (e.kind != ProcConnectorEvent::Kind::kAck && (e.Seq != 0 || e.Ack != 0 || e.Error != 0))
      std::abort();
  }
  // Decoding is a pure function of the bytes.
  std::vector<ProcConnectorEvent> again;
  const auto st2 = events::process::DecodeProcConnector(std::span(datagram), again);
  if (again != out || st2.malformed != st.malformed || st2.overrun != st.overrun) std::abort();
  return 0;
}
