// What a watcher misses without root's privileges: the phrases of its one WARN line.

#include "host/privileges.h"

#include <gtest/gtest.h>

namespace zendrels::host {
namespace {

TEST(Privileges, EachWatcherNamesWhatItLacks) {
  config::Config realtime;
  realtime.ProcessEventsRealtime = true;
  realtime.ServiceEventsRealtime = true;
  const config::Config polling;
  config::Event process;
  process.Type = "process";
  process.API.AlertServices = {"sshd"};
  config::Event unwatched = process;
  unwatched.API.AlertServices.clear();  // no names: no connector either
  config::Event service;
  service.Type = "service";
  config::Event disk;
  disk.Type = "disk";
  const Sight root;
  Sight none;
  none.ptrace = none.netAdmin = none.busReachable = none.snapshotDirWritable = false;
  none.procHidden = true;

  const struct {
    const char* what;
    const config::Event& event;
    const config::Config& cfg;
    const Sight& sight;
    std::vector<std::string> starts;  // the beginnings of the phrases, in order
  } cases[] = {
      {"root sees all", process, realtime, root, {}},
      {"process, polling",
       process,
       polling,
       none,
       {"CAP_SYS_PTRACE", "/proc is mounted with hidepid"}},
      {"process, connector",
       process,
       realtime,
       none,
       {"CAP_SYS_PTRACE", "/proc is mounted with hidepid", "CAP_NET_ADMIN"}},
      {"process without names", unwatched, realtime, none, {"CAP_SYS_PTRACE", "/proc is mounted"}},
      {"service, polling", service, polling, none, {"write access"}},
      {"service, bus", service, realtime, none, {"write access", "the system bus"}},
      {"disk needs nothing", disk, realtime, none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto missing = WhatIsMissing(c.event, c.cfg, c.sight);
    ASSERT_EQ(missing.size(), c.starts.size());
    for (std::size_t i = 0; i < missing.size(); ++i) {
      EXPECT_EQ(missing[i].rfind(c.starts[i], 0), 0u) << missing[i];
    }
  }
}

}  // namespace
}  // namespace zendrels::host
