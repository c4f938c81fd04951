// The snapshot files as a stopped or hostile writer may leave them: cut off at any byte,
// nested without end, or replaced while a writer is killed in the middle of its work.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "events/service/snapshot_files.h"
#include "test_support.h"

namespace zendrels::events::service {
namespace {

using namespace testing;

ServiceSnapshot SomeServices(int n, const std::string& status) {
  ServiceSnapshot snap;
  for (int i = 0; i < n; ++i) {
    Service s;
    s.Name = "unit" + std::to_string(i) + ".service";
    s.DisplayName = "Unit number " + std::to_string(i) + " <with> & \"quotes\"";
    s.ExecutablePath = "/usr/sbin/unit" + std::to_string(i);
    s.StartupType = "auto";
    s.ServiceStatus = status;
    s.Win32ExitCode = 4294967295u;
    snap[s.Name] = s;
  }
  return snap;
}

class SnapshotRobustnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLog();
    dir_.Mkdir("zendrels");
    dir_.Mkdir("asset");
    settings_ =
        FixtureSettings("", "", dir_.Path("zendrels/zendrels_agent_plugin_cfg.json"), clock_);
  }

  std::string SnapshotPath() const { return dir_.Path("zendrels/service_snapshot.json"); }

  ScratchDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<LogCapture> log_;
  Settings settings_;
};

TEST_F(SnapshotRobustnessTest, SnapshotCutOffAtAnyByteGivesNoBaseline) {
  const ServiceSnapshot full = SomeServices(3, "running");
  const std::string text = json::Marshal(full);
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    dir_.Write("zendrels/service_snapshot.json", text.substr(0, cut));
    log_->Clear();
    EXPECT_EQ(readSnapshotFromFile("t", settings_), std::nullopt) << "cut at " << cut;
    EXPECT_EQ(log_->Count("UnMarshaling to Json failed with"), 1u) << "cut at " << cut;
  }
  dir_.Write("zendrels/service_snapshot.json", text);
  EXPECT_EQ(readSnapshotFromFile("t", settings_), full);
}

TEST_F(SnapshotRobustnessTest, EndlesslyNestedFilesAreRefusedNotFollowed) {
  // Deep enough to exhaust a thread's stack if the nesting were copied level by level.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');

  dir_.Write("zendrels/service_snapshot.json", R"({"a.service":)" + deep + "}");
  EXPECT_EQ(readSnapshotFromFile("t", settings_), std::nullopt);
  EXPECT_EQ(log_->Count("UnMarshaling to Json failed with exceeded max depth"), 1u) << log_->Text();

  log_->Clear();
  dir_.Write("asset/asset_service_snapshot.json",
             R"({"timestamp":")" + clock_->Now().RFC3339() + R"(","services":{"a":)" + deep + "}}");
  const AssetServices got = readAssetServiceSnapshot("t", settings_);
  EXPECT_FALSE(got.found);
  EXPECT_EQ(log_->Count("AssetSnapshotParseErr"), 1u);
  EXPECT_EQ(log_->Count("exceeded max depth"), 1u) << log_->Text();
}

// A writer killed at any moment leaves the old document or the new one at the final path,
// never a part of either.
TEST_F(SnapshotRobustnessTest, KilledWriterNeverLeavesATornSnapshot) {
  const std::string before = json::Marshal(SomeServices(400, "running"));
  const std::string after = json::Marshal(SomeServices(400, "stopped"));
  ASSERT_EQ(WriteFileReplacing(SnapshotPath(), before), nullptr);

  for (int round = 0; round < 10; ++round) {
    // Killed and reaped on every way out of the round, also a failed assertion.
    struct Writer {
      pid_t pid = -1;
      ~Writer() {
        if (pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } writer;
    writer.pid = ::fork();
    ASSERT_GE(writer.pid, 0);
    if (writer.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Writes the two documents in turn until it is killed.
      for (int i = 0;; ++i) (void)WriteFileReplacing(SnapshotPath(), i % 2 ? before : after);
    }
    // Reads while the writer works; a few whole documents must have gone by.
    int reads = 0;
    while (reads < 20 * (round + 1)) {
      const std::string seen = Slurp(SnapshotPath());
      ASSERT_TRUE(seen == before || seen == after) << "torn: " << seen.size() << " bytes";
      ++reads;
    }
    ASSERT_EQ(::kill(writer.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(writer.pid, nullptr, 0), writer.pid);
    writer.pid = -1;

    const std::string last = Slurp(SnapshotPath());
    ASSERT_TRUE(last == before || last == after) << "torn after kill: " << last.size();
    log_->Clear();
    const auto read = readSnapshotFromFile("t", settings_);
    ASSERT_TRUE(read.has_value()) << log_->Text();
    EXPECT_EQ(read->size(), 400u);
  }
}

}  // namespace
}  // namespace zendrels::events::service
