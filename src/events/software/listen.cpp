/*
 * Polls the installed packages and publishes an event when they differ from the last good
 * snapshot. The start step builds the memo and takes the first snapshot as a baseline, without an
 * event; each cycle then takes a new snapshot and diffs it against that baseline. Both steps are
 * lambdas sharing the tag, memo and baseline, which are locals captured by reference, so neither
 * may run after the function returns.
 */
#include <cstdint>
#include <memory>

#include "common/base/memory.h"
#include "common/base/uuid.h"
#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "events/poll_loop.h"
#include "events/software/software.h"

namespace zendrels::events::software {
void ListenInstalledSoftwareEvents(WatchArgs& args) {
  ListenInstalledSoftwareEvents(args, SettingsFor(*args.machine));
}

void ListenInstalledSoftwareEvents(WatchArgs& args, const SoftwareSettings& settings) {
  const logger::LogPtr log = logger::Get();
  const config::Event& event = args.event;
  const std::stop_token token = args.token;
  std::string tag = args.txnID;
  log->Debug(tag, "ListenInstalledSoftwareEvents called for  %v", event);
  std::shared_ptr<PackageQueryMemo> memo;
  asset::InstalledSoftwareMap baseline;

  auto cycle = [&] {
    CycleEnd end = CycleEnd::Done();
    {
      // The snapshot and the diff die with this inner block, so their memory is already freed when
      // ReleaseFreeMemory runs.
      auto current = createInstalledSoftwareSnapShot(tag, settings, token, memo);
      if (!current.ok()) {
        // A snapshot cut short by the stop is no failure worth a line.
        if (token.stop_requested()) return CycleEnd::Stopped();
        log->Error(tag, "Unable to fetch Data",
                   "Unable to take current InstalledSoftware snapshot %v", current.err);
        end = CycleEnd::Failed(current.err->Error());
      } else {
        // The diff also brings the baseline up to the new snapshot, so a change is reported once.
        // A failed snapshot leaves the baseline alone, and the next good one is compared with the
        // same old state.
        auto diff = diffInstalledSoftwareSnapShot(baseline, current.value);
        if (!diff.empty()) {
          log->Info(tag, "Asset InstalledSoftware changed data for%+v", Outside(diff));
          Publish(args.out, EventMetadata{std::string(kEventType), std::string(), tag}, token);
          // Renewed only after the publish, so the event carries the tag its snapshot was logged
          // under.
          tag = NewUUID();
        }
      }
    }
    ReleaseFreeMemory();
    return end;
  };
  auto start = [&]() -> CycleFn {
    // The package programs run again only when the database may have changed.
    memo = std::make_shared<PackageQueryMemo>(settings.PackageDatabase, settings.QueryMaxAge);
    auto first = createInstalledSoftwareSnapShot(tag, settings, token, memo);
    if (!first.ok()) {
      if (!token.stop_requested()) {
        log->Error(tag, "Unable to fetch Data", "Unable to create Installed Software SnapShot");
      }
      // Without a baseline there is nothing to compare with, so no cycle is handed back.
      return {};
    }
    baseline = std::move(first.value);
    // The package programs' output and its parse are several hundred kilobytes, dropped by
    // now.
    ReleaseFreeMemory();
    log->Debug(tag, "ListenInstalledSoftwareEvents called for  %v", event);
    log->Debug(tag, "Configurable Installed Software Values are PollingIntervalInSec: %d",
               event.API.PollingIntervalInSec);
    return cycle;
  };
  const PollLoop loop("Unable to fetch Data", "Installed Software", "installed software Listener",
                      PollSchedule::From(event.API.PollingIntervalInSec,
                                         event.API.ThresholdFreqServiceInMultiples));
  RunPollingWatcher(args, tag, loop, start);
}

}  // namespace zendrels::events::software
