/*
 * Checks that PendingFile replaces a file as a whole or not at all. Each test starts from a target
 * holding "old and whole", writes a temporary in the same folder, and then lets the PendingFile
 * go, makes its rename fail or renames it over the target. Reading the target back shows which
 * content won, and counting the folder's entries shows whether a temporary stayed behind.
 */
#include "common/base/replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/base/io.h"
#include "common/base/unique_fd.h"
#include "support/files.h"

namespace zendrels {
namespace {

class PendingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    target_ = dir_ + "/state";
    UniqueFd fd(::open(target_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(WriteAll(fd.get(), "old and whole"), 0);
  }

  std::size_t Entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

  testing::ScratchDir scratch_;
  // Must stay below scratch_: members are initialised in declaration order, and this one calls
  // into it.
  const std::string& dir_ = scratch_.path();
  std::string target_;
};

TEST_F(PendingFileTest, AFailedWriteLeavesTheOldFileWholeAndNothingBeside) {
  const std::string tmp = dir_ + "/.state.tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    PendingFile pending(tmp);
    ASSERT_EQ(WriteAll(fd.get(), "half of the n"), 0);
    // The write stops here (a full disk, a stop): pending goes without a rename.
  }
  EXPECT_EQ(ReadFile(target_).value, "old and whole");
  EXPECT_EQ(Entries(), 1u);

  {
    // O_EXCL makes this open fail if the first block's temporary were still there.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    PendingFile pending(tmp);
    ASSERT_EQ(WriteAll(fd.get(), "new"), 0);
    // A rename that fails (the target is a folder with something in it) keeps the old
    // name's content and still takes the temporary away.
    const std::string busy = dir_ + "/busy";
    std::filesystem::create_directories(busy + "/inside");
    EXPECT_NE(pending.RenameOver(busy), 0);
    std::filesystem::remove_all(busy);
  }
  EXPECT_EQ(ReadFile(target_).value, "old and whole");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(PendingFileTest, RenamedContentTakesThePlaceInAFolderByDescriptor) {
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  {
    UniqueFd fd(::openat(dir.get(), "x.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Both this name and the one given to RenameOver are resolved against dir, not the working
    // directory.
    PendingFile pending("x.tmp", dir.get());
    ASSERT_EQ(WriteAll(fd.get(), "new and whole"), 0);
    ASSERT_EQ(::fsync(fd.get()), 0);
    EXPECT_EQ(pending.RenameOver("state"), 0);
  }
  EXPECT_EQ(ReadFile(target_).value, "new and whole");
  EXPECT_EQ(Entries(), 1u);
  EXPECT_EQ(SyncFolder(dir.get()), 0);
  EXPECT_EQ(SyncFolder(dir_), 0);
  EXPECT_EQ(SyncFolder(dir_ + "/missing"), ENOENT);
}

}  // namespace
}  // namespace zendrels
