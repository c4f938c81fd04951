// /proc/self/statm as the status route reads it: the kernel writes it, but the route's
// parse is held to the standard of every reader of outside input. A size that parses is
// never negative.

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "host/server/status_route.h"

using namespace zendrels;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto pages = host::ParseStatmResident(text);
  if (pages.ok() && pages.value < 0) std::abort();
  return 0;
}
