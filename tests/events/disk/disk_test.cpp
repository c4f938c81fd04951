#include "events/disk/disk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "events/poll_schedule.h"
#include "events/watcher_harness.h"

namespace zendrels::events::disk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IsDiskName, PrefixesAndNvmeNamespaces) {
  for (const char* yes : {"sda", "sdab", "hdc", "vdb", "fd0", "sr0", "nvme0n1", "nvme12n3", "xvda",
                          "xvdf", "dasda", "dasdaa", "mmcblk0", "mmcblk12"}) {
    EXPECT_TRUE(IsDiskName(yes)) << yes;
  }
  for (const char* no : {"loop0", "dm-0", "ram0", "zram0", "md0", "mmcblk", "mmcblk0boot0",
                         "mmcblk0boot1", "mmcblk0rpmb", "mmcblk0p1", "nvme0", "nvme0n", "nvme0n1p1",
                         "nvme1c1n1", "nvmen1", "", "s"}) {
    EXPECT_FALSE(IsDiskName(no)) << no;
  }
}

TEST(ListBlockDisks, FixtureTree) {
  auto disks = ListBlockDisks(ZR_TESTDATA_DIR "/sys_block");
  ASSERT_TRUE(disks.ok());
  std::vector<std::string> got;
  for (const auto& d : disks.value) {
    std::string line = d.Name + ":";
    for (const auto& p : d.Partitions) line += " " + p;
    got.push_back(line);
  }
  // Loop, device-mapper, RAM, md and hidden multipath namespaces are no disks, and only
  // entries that begin with the disk's name are partitions.
  EXPECT_EQ(got, (std::vector<std::string>{"mmcblk0: mmcblk0p1", "nvme0n1: nvme0n1p1",
                                           "sda: sda1 sda2", "sr0:", "vda:"}));
  auto count = getNumberOfDisks(ZR_TESTDATA_DIR "/sys_block");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value, 9);
}

// A Xen guest, an arm64 board with an eMMC and an SD card, and an s390x DASD: the eMMC's
// boot and RPMB areas show at the top and inside the card's folder, and count nowhere.
TEST(ListBlockDisks, XenEmmcAndDasd) {
  auto disks = ListBlockDisks(ZR_TESTDATA_DIR "/sys_block_guests");
  ASSERT_TRUE(disks.ok());
  std::vector<std::string> got;
  for (const auto& d : disks.value) {
    std::string line = d.Name + ":";
    for (const auto& p : d.Partitions) line += " " + p;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"dasda: dasda1", "mmcblk0: mmcblk0p1 mmcblk0p2",
                                           "mmcblk1: mmcblk1p1", "xvda: xvda1 xvda2"}));
  EXPECT_EQ(getNumberOfDisks(ZR_TESTDATA_DIR "/sys_block_guests").value, 10);
}

TEST(ListBlockDisks, UnreadableRootHasNoDisks) {
  auto count = getNumberOfDisks("/nonexistent/sys/block");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value, 0);
}

TEST(PollSchedule, WidensThenStartsOver) {
  auto sleeps = [](PollSchedule s, int n) {
    std::vector<std::int64_t> out{s.First()};
    while (static_cast<int>(out.size()) < n) out.push_back(s.Next(out.back()));
    return out;
  };
  EXPECT_EQ(sleeps(PollSchedule::From(5, 3), 13),
            (std::vector<std::int64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 5, 6}));
  EXPECT_EQ(sleeps(PollSchedule::From(7, 1), 3), (std::vector<std::int64_t>{7, 7, 7}));
}

// A /sys with a /sys/block look-alike the test changes while the watcher counts.
class FakeSysBlock {
 public:
  FakeSysBlock() {
    char tmpl[] = "/tmp/zr-sysblock-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      sys_ = tmpl;
      root_ = sys_ + "/block";
      fs::create_directories(root_);
    }
  }
  ~FakeSysBlock() {
    std::error_code ec;
    if (!sys_.empty()) fs::remove_all(sys_, ec);
  }
  const std::string& Root() const { return root_; }
  const std::string& SysDir() const { return sys_; }
  void Add(const std::string& rel) { fs::create_directories(root_ + "/" + rel); }
  // A drive with its partitions appears at once, as a rename, never half made.
  void Attach(const std::string& disk, const std::vector<std::string>& partitions) {
    const std::string stage = root_ + "/.stage/" + disk;
    fs::create_directories(stage);
    for (const auto& p : partitions) fs::create_directories(stage + "/" + p);
    fs::rename(stage, root_ + "/" + disk);
  }

 private:
  std::string sys_;
  std::string root_;
};

TEST(ListenDiskEvents, OneEventPerChangeWithFreshTransactionIds) {
  zendrels::testing::LogCapture logs;
  FakeSysBlock sys;
  ASSERT_FALSE(sys.Root().empty());
  sys.Add("sda/sda1");

  config::Event event;
  event.Name = "disk";
  event.Type = "disk";
  event.API.PollingIntervalInSec = 1;
  auto run = [](WatchArgs& args) { ListenDiskEvents(args); };
  zendrels::testing::WatcherRun watcher(run, event, "txn-first",
                                        zendrels::testing::FixtureMachine("", sys.SysDir(), 10ms));
  // The first count is the baseline; wait until it has been taken.
  ASSERT_TRUE(zendrels::testing::Eventually(
      [&] { return logs.Contains("Configurable Disk Values are PollingIntervalInSec: 1"); }));

  // A loop device is no disk: no event for it. A new partition is one.
  sys.Add("loop0/loop0p1");
  sys.Add("sda/sda2");
  auto first = watcher.Take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->EventType, "assetDisk");
  EXPECT_EQ(first->EventDataBytes, "");
  EXPECT_EQ(first->TxnID, "txn-first");
  EXPECT_TRUE(logs.Contains("Asset disk changed data last 2, current 3"));

  // A second drive with one partition: one more event, under a new random id.
  sys.Attach("sdb", {"sdb1"});
  auto second = watcher.Take();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->EventType, "assetDisk");
  EXPECT_EQ(second->TxnID.size(), 36u);
  EXPECT_NE(second->TxnID, "txn-first");
  EXPECT_EQ(logs.Count("Asset disk changed data"), 2u);
  EXPECT_TRUE(logs.Contains("Asset disk changed data last 3, current 5"));

  EXPECT_TRUE(watcher.StopAndWaitEnd());
  EXPECT_TRUE(logs.Contains("Main context closed. Evnt {disk"));
  EXPECT_EQ(logs.Count("Closing listener for disk Listener : {disk"), 1u);
}

}  // namespace
}  // namespace zendrels::events::disk
