#include <cstdint>
#include <exception>
#include <memory>

#include "common/base/exception.h"
#include "common/base/memory.h"
#include "common/base/uuid.h"
#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "events/poll_schedule.h"
#include "events/software/software.h"
#include "events/watch_status.h"

namespace zendrels::events::software {
namespace {

void listen(WatchArgs& args, const SoftwareSettings& settings, std::string& tag,
            const logger::LogPtr& log) {
  const config::Event& event = args.event;
  const std::stop_token token = args.token;
  Clock& clock = *args.machine->clock;

  // The package programs run again only when the database may have changed.
  auto memo = std::make_shared<PackageQueryMemo>(settings.PackageDatabase, settings.QueryMaxAge);
  auto first = createInstalledSoftwareSnapShot(tag, settings, token, memo);
  if (!first.ok()) {
    if (!token.stop_requested()) {
      log->Error(tag, "Unable to fetch Data", "Unable to create Installed Software SnapShot");
    }
    return;
  }
  asset::InstalledSoftwareMap baseline = std::move(first.value);
  // The package programs' output and its parse are several hundred kilobytes, dropped by now.
  ReleaseFreeMemory();

  log->Debug(tag, "ListenInstalledSoftwareEvents called for  %v", event);
  log->Debug(tag, "Configurable Installed Software Values are PollingIntervalInSec: %d",
             event.API.PollingIntervalInSec);
  const PollSchedule schedule =
      PollSchedule::From(event.API.PollingIntervalInSec, event.API.ThresholdFreqServiceInMultiples);

  std::int64_t sleep = schedule.First();
  while (clock.Sleep(sleep * std::chrono::seconds(1), token)) {
    const status::Cycle cycle(args.txnID, token);
    bool taken = false;
    {
      auto current = createInstalledSoftwareSnapShot(tag, settings, token, memo);
      sleep = schedule.Next(sleep);
      if (!current.ok()) {
        // A snapshot cut short by the stop is no failure worth a line.
        if (token.stop_requested()) break;
        log->Error(tag, "Unable to fetch Data",
                   "Unable to take current InstalledSoftware snapshot %v", current.err);
        cycle.Failed(current.err->Error());
      } else {
        taken = true;
        auto diff = diffInstalledSoftwareSnapShot(baseline, current.value);
        if (!diff.empty()) {
          log->Info(tag, "Asset InstalledSoftware changed data for%+v", Outside(diff));
          Publish(args.out, EventMetadata{std::string(kEventType), std::string(), tag}, token);
          tag = NewUUID();
        }
      }
    }
    ReleaseFreeMemory();
    if (token.stop_requested()) break;
    if (taken) log->Debug(tag, "Received event in default %v", event);
  }
  log->Debug(tag, "Main context closed. Evnt %v", event);
}

}  // namespace

void ListenInstalledSoftwareEvents(WatchArgs& args) {
  ListenInstalledSoftwareEvents(args, SettingsFor(*args.machine));
}

void ListenInstalledSoftwareEvents(WatchArgs& args, const SoftwareSettings& settings) {
  const logger::LogPtr log = logger::Get();
  std::string tag = args.txnID;
  log->Debug(tag, "ListenInstalledSoftwareEvents called for  %v", args.event);
  try {
    listen(args, settings, tag, log);
  } catch (const std::exception& e) {
    log->Error(tag, "Unable to fetch Data", "Exception Installed Software: %v StackTrace : %s\n",
               e.what(), exception::CurrentStack());
  } catch (...) {
    log->Error(tag, "Unable to fetch Data", "Exception Installed Software: %v StackTrace : %s\n",
               "unknown failure", exception::CurrentStack());
  }
  log->Info(tag, "Closing listener for installed software Listener : %v", args.event);
}

}  // namespace zendrels::events::software
