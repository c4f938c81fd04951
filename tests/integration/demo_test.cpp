// scripts/demo as a newcomer runs it: it ends by itself after DEMO_SECONDS, or when a
// signal ends it (the terminal closing, its output pipe closing), and however it ends it
// leaves neither a process nor its temporary folder behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "integration/test_process.h"

namespace zendrels::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Processes whose command line mentions text: the demo names its folder in both of its
// children's arguments.
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadWhole(e.path().string() + "/cmdline").find(text) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The signal that ends the demo, or 0 when it ends by itself.
class DemoTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { out_ = MakeTempDir("zr-demo-test"); }
  void TearDown() override { fs::remove_all(out_); }
  std::string out_;
};

TEST_P(DemoTest, LeavesNoProcessAndNoFolderBehind) {
  const int sig = GetParam();
  TestProcess demo({"/usr/bin/env", "DEMO_NO_BUILD=1", std::string("BUILD_DIR=") + ZR_BINARY_DIR,
                    sig ? "DEMO_SECONDS=120" : "DEMO_SECONDS=2", "bash",
                    std::string(ZR_SOURCE_DIR) + "/scripts/demo"},
                   out_, ZR_SOURCE_DIR);
  ASSERT_TRUE(demo.started());

  // The folder is named as soon as both processes run.
  const std::regex named(R"(the plugin runs in (/tmp/zendrels-demo\.[A-Za-z0-9]+) )");
  std::smatch m;
  std::string text;
  ASSERT_TRUE(Eventually(
      [&] {
        text = demo.Stdout();
        return std::regex_search(text, m, named) &&
               text.find("stopping by itself") != std::string::npos;
      },
      60s))
      << text << demo.Stderr();
  const std::string dir = m[1];
  if (sig != 0) {
    // Far from its own end, the demo runs both processes until the signal comes.
    EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(dir).size() == 2u; }, 10s))
        << "the plugin and the simulator run";
    demo.Signal(sig);
  }
  ASSERT_TRUE(demo.Wait(90s).has_value()) << demo.Stdout();
  const std::string out = demo.Stdout();
  EXPECT_NE(out.find("demo: plugin exited with status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("demo: simulator exited with status 0"), std::string::npos) << out;
  // The script waited for both before it ended, so nothing of the run may move any more.
  EXPECT_EQ(ProcessesMentioning(dir), std::vector<pid_t>{}) << out;
  EXPECT_FALSE(fs::exists(dir)) << out;
}

INSTANTIATE_TEST_SUITE_P(Endings, DemoTest, ::testing::Values(0, SIGHUP, SIGPIPE, SIGTERM),
                         [](const auto& info) {
                           switch (info.param) {
                             case SIGHUP:
                               return std::string("OnHangUp");
                             case SIGPIPE:
                               return std::string("OnBrokenPipe");
                             case SIGTERM:
                               return std::string("OnTerminate");
                             default:
                               return std::string("ByItself");
                           }
                         });

}  // namespace
}  // namespace zendrels::testing
