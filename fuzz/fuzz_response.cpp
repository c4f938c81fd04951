// A response as the agent sends it to an event request.
// The first two bytes choose how the bytes arrive (read sizes) and the read limits.

#include <cstdlib>

#include "fuzz_support.h"
#include "host/protocol/protocol.h"

using namespace zendrels;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Steer steer(data, size);
  const std::uint8_t chunk = steer.Byte();
  const std::uint8_t limit = steer.Byte();
  protocol::ReadLimits limits;
  if (limit & 0x80) {
    limits.HeaderLimit = 16 + (limit & 0x3f) * 8u;
    limits.BodyLimit = (limit & 0x3f) * 4u;
  }
  protocol::MemoryStream in(std::string(steer.Rest()),
                            chunk & 0x80 ? SIZE_MAX : std::size_t{1} + chunk % 16);
  Result<protocol::Response> resp = protocol::ReadResponse(in, limits);
  if (resp.ok() && resp.value.Body && resp.value.Body->size() > limits.BodyLimit) std::abort();
  return 0;
}
