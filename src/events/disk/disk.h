#pragma once
// The disk watcher: reports that the machine's disks changed, judged by the number of
// disks plus the number of their partitions under /sys/block.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "events/watcher.h"

namespace zendrels::events::disk {

inline constexpr std::string_view kEventType = "assetDisk";

struct BlockDisk {
  std::string Name;
  std::vector<std::string> Partitions;
};

// Whether a /sys/block entry is a disk: floppy, SCSI/SATA, IDE, virtio, optical, Xen
// (xvd), s390 DASD, an eMMC or SD card (mmcblk<N>, not its boot or RPMB areas), or an NVMe
// namespace (nvme<N>n<M>). Loop, RAM, device-mapper and the like are not.
bool IsDiskName(std::string_view name);

// The disks under root with their partitions (entries of the disk's own folder that begin
// with its name, an eMMC's boot and RPMB areas aside), both in name order. An unreadable root gives
// no disks and a disk folder that cannot be read no partitions; neither is an error.
Result<std::vector<BlockDisk>> ListBlockDisks(const std::string& root = "/sys/block");

// Disks plus partitions.
Result<int> getNumberOfDisks(const std::string& root = "/sys/block");

// The watcher's body; returns when the token fires or a failure is caught. The task
// wrapper holds the wait-counter share. The disks are those of the machine in the
// arguments (its sys folder's "block"), the polls spaced by its clock.
void ListenDiskEvents(WatchArgs& args);

}  // namespace zendrels::events::disk
