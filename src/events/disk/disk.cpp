#include "events/disk/disk.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/base/uuid.h"
#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "events/poll_loop.h"

namespace zendrels::events::disk {
namespace {

namespace fs = std::filesystem;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes one or more digits from the front of s.
bool TakeDigits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// Entry names of a directory, sorted; none when it cannot be read.
std::vector<std::string> EntryNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms report a failure in ec instead of throwing. One that comes midway ends
  // the loop and keeps the names read so far.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An eMMC's boot and RPMB areas are block devices of their own, listed both in /sys/block
// and in the folder of the card they belong to; they are neither disks nor partitions.
bool IsMmcArea(std::string_view disk, std::string_view entry) {
  if (!disk.starts_with("mmcblk") || !entry.starts_with(disk)) return false;
  entry.remove_prefix(disk.size());
  return entry.starts_with("boot") || entry.starts_with("rpmb");
}

}  // namespace

bool IsDiskName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {"fd", "sd",  "hd",  "vd",
                                                                "sr", "xvd", "dasd"};
  for (auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  // ^mmcblk\d+$: an eMMC or SD card, not its boot or RPMB areas (mmcblk0boot0).
  if (name.starts_with("mmcblk")) {
    name.remove_prefix(6);
    return TakeDigits(name) && name.empty();
  }
  // ^nvme\d+n\d+$: a namespace, not the controller (nvme0) nor a partition (nvme0n1p1).
  if (!name.starts_with("nvme")) return false;
  name.remove_prefix(4);
  if (!TakeDigits(name) || name.empty() || name.front() != 'n') return false;
  name.remove_prefix(1);
  return TakeDigits(name) && name.empty();
}

Result<std::vector<BlockDisk>> ListBlockDisks(const std::string& root) {
  std::vector<BlockDisk> disks;
  for (auto& name : EntryNames(root)) {
    if (!IsDiskName(name)) continue;
    BlockDisk d;
    for (auto& entry : EntryNames(fs::path(root) / name)) {
      if (entry.starts_with(name) && !IsMmcArea(name, entry))
        d.Partitions.push_back(std::move(entry));
    }
    d.Name = std::move(name);
    disks.push_back(std::move(d));
  }
  return disks;
}

Result<int> getNumberOfDisks(const std::string& root) {
  auto disks = ListBlockDisks(root);
  if (!disks.ok()) return Result<int>(0, disks.err);
  int count = 0;
  // Two disks, one with three partitions and one with none, give 4 + 1 = 5.
  for (const auto& d : disks.value) count += 1 + static_cast<int>(d.Partitions.size());
  return count;
}

void ListenDiskEvents(WatchArgs& args) {
  const logger::LogPtr log = logger::Get();
  const config::Event& event = args.event;
  const std::stop_token token = args.token;
  const std::string blockRoot = args.machine->sysDir + "/block";
  std::string tag = args.txnID;
  log->Debug(tag, "ListenDiskEvents called for  %v", event);
  int last = 0;

  auto cycle = [&] {
    auto count = getNumberOfDisks(blockRoot);
    if (!count.ok()) {
      log->Error(tag, "Disk Error", "Unable to take current disk snapshot %v", count.err);
      return CycleEnd::Failed(count.err->Error());
    }
    if (count.value != last) {
      log->Info(tag, "Asset disk changed data last %d, current %d", last, count.value);
      Publish(args.out, EventMetadata{std::string(kEventType), std::string(), tag}, token);
      tag = NewUUID();
    }
    last = count.value;
    return CycleEnd::Done();
  };
  auto start = [&]() -> CycleFn {
    // A failed first count is taken as 0; the next good count then reports a change.
    last = getNumberOfDisks(blockRoot).value;
    log->Debug(tag, "ListenDiskEvents called for  %v", event);
    log->Debug(tag, "Configurable Disk Values are PollingIntervalInSec: %d",
               event.API.PollingIntervalInSec);
    return cycle;
  };
  const PollLoop loop("Disk Error", "Disk", "disk Listener",
                      PollSchedule::From(event.API.PollingIntervalInSec,
                                         event.API.ThresholdFreqServiceInMultiples));
  RunPollingWatcher(args, tag, loop, start);
}

}  // namespace zendrels::events::disk
