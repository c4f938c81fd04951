#pragma once
// The opt-in status route (`pluginPath.status`): how the plugin is doing, as JSON. The
// process's own figures are read here; the watchers' come from events/watch_status.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/base/errors.h"
#include "common/base/record.h"
#include "events/watch_status.h"
#include "host/protocol/protocol.h"

namespace zendrels::host {

struct StatusReport {
  std::string Version;
  std::int64_t UptimeSec = 0;
  std::int64_t RssBytes = 0;
  std::int64_t Threads = 0;
  std::int64_t OpenFiles = 0;
  std::vector<events::status::WatcherFigures> Watchers;
};

// The resident pages: the second number of /proc/PID/statm.
Result<std::int64_t> ParseStatmResident(std::string_view text);

// The report now; a figure that cannot be read is -1.
StatusReport CollectStatus();

// The route's answer: status 200, the report's JSON, broker path "/status".
protocol::Response StatusResponse();

}  // namespace zendrels::host

namespace zendrels {

template <>
struct Record<host::StatusReport> {
  static constexpr std::string_view name = "StatusReport";
  using S = host::StatusReport;
  static constexpr auto fields = std::make_tuple(
      Field("Version", &S::Version, "version"), Field("UptimeSec", &S::UptimeSec, "uptimeSec"),
      Field("RssBytes", &S::RssBytes, "rssBytes"), Field("Threads", &S::Threads, "threads"),
      Field("OpenFiles", &S::OpenFiles, "openFiles"), Field("Watchers", &S::Watchers, "watchers"));
};

}  // namespace zendrels
