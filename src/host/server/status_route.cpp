#include "host/server/status_route.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "common/app/app.h"
#include "common/base/io.h"
#include "common/json/json.h"
#include "host/server/server.h"

namespace zendrels::host {
namespace {

// Entries of a folder of /proc/self: the threads (task) or the open descriptors (fd).
std::int64_t CountEntries(const char* dir) {
  std::error_code ec;
  std::int64_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

}  // namespace

Result<std::int64_t> ParseStatmResident(std::string_view text) {
  auto number = [&text]() -> std::optional<std::int64_t> {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data() || v < 0) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return v;
  };
  if (!number()) return Err(MakeError("statm: no size"));
  auto resident = number();
  if (!resident) return Err(MakeError("statm: no resident size"));
  return *resident;
}

StatusReport CollectStatus() {
  StatusReport r;
  if (auto md = app::GetMetadata(); md.value != nullptr) {
    r.Version = md.value->StringFileInfo.ProductVersion;
    r.UptimeSec = Time::Now().unix_sec - md.value->RunningSince.unix_sec;
  }
  r.RssBytes = -1;
  // Our own process's file, one short line.
  if (auto statm = ReadFile("/proc/self/statm"); statm) {
    if (auto pages = ParseStatmResident(statm.value); pages) {
      r.RssBytes = pages.value * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
    }
  }
  r.Threads = CountEntries("/proc/self/task");
  // Less the descriptor of the listing itself.
  r.OpenFiles = CountEntries("/proc/self/fd");
  if (r.OpenFiles > 0) --r.OpenFiles;
  r.Watchers = events::status::Snapshot();
  return r;
}

protocol::Response StatusResponse() {
  return CreateResponseBody(json::Marshal(CollectStatus()), "/status", 200);
}

}  // namespace zendrels::host
