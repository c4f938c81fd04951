// Whole-process tests start the plugin and the agent double, programs of this build: under
// qemu-user without binfmt_misc the host kernel cannot start them, and every test skips.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/qemu.h"

namespace zendrels::testing {
namespace {

class QemuEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (CanExecOwnPrograms()) return;
    std::fprintf(stderr,
                 "skipped: the plugin is an arm64 program, which this host starts only through "
                 "binfmt_misc, and none is registered for qemu here\n");
    // ctest's skip code for these tests (GoogleTest 1.12 would count a skip here as a pass).
    std::exit(77);
  }
};

[[maybe_unused]] ::testing::Environment* const kQemu =
    ::testing::AddGlobalTestEnvironment(new QemuEnvironment);

}  // namespace
}  // namespace zendrels::testing
