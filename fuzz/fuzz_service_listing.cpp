// The output of the service managers' listing programs, "systemctl --all" and
// "initctl list", whatever they (or something in their place) print.

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "events/service/unit_listing.h"
#include "fuzz_support.h"

using namespace zendrels;
using namespace zendrels::events::service;

namespace {

bool hasBlank(std::string_view s) {
  return s.find_first_of(" \n") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool anyUnitLine =
      ParseSystemctlListing(text, [&](std::string_view unit, std::string_view state) {
        // Pieces of one line, split at blanks, each a view into the text.
        if (unit.empty() || state.empty() || hasBlank(unit) || hasBlank(state)) std::abort();
        if (unit.data() < text.data() || unit.data() + unit.size() > text.data() + text.size()) {
          std::abort();
        }
      });
  (void)anyUnitLine;
  for (const auto& [job, state] : ParseInitctlListing(text)) {
    if (job.empty() || job.find('\n') != std::string::npos) std::abort();
    if (job.front() == ' ' || job.front() == '\t') std::abort();
    if (state.find('/') == std::string::npos || state.back() == ',') std::abort();
  }
  return 0;
}
