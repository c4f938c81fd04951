// upstart's job listing, as initctl prints it: any text gives jobs with a name and a
// GOAL/STATE word, never a further process's line taken for a job.

#include "events/service/upstart_list.h"
#include "fuzz_support.h"

using namespace zendrels;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [job, state] : events::service::parseInitctlList(text)) {
    if (job.empty() || state.find('/') == std::string::npos) std::abort();
    if (job.front() == ' ' || job.front() == '\t' || state.back() == ',') std::abort();
  }
  return 0;
}
