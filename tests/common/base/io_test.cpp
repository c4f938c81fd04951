/*
 * Tests the readers, the writers and the descriptor-level write helpers against real files, a pipe
 * and a reader that fails on purpose. IoTest gives each test its own directory under /tmp, and
 * Write puts a file there and returns its path. The tests check error texts and the state of
 * descriptors as well as the data.
 */
#include "common/base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zendrels {
namespace {

// A scratch directory removed with the test.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zr_io_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// Hands out its text a few bytes at a time, then fails.
class FailingReader : public Reader {
 public:
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_.empty()) return MakeError("device gone");
    std::size_t k = std::min<std::size_t>({n, 3, left_.size()});
    left_.copy(buf, k);
    left_.erase(0, k);
    return k;
  }

 private:
  std::string left_ = "partial data";
};

TEST_F(IoTest, ReadAllFromMemoryAndFiles) {
  const std::string big(300'000, 'z');  // beyond any single read
  auto mem = MakeStringReader(big);
  Result<std::string> got = ReadAll(*mem);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value, big);
  EXPECT_EQ(mem->Close(), nullptr);

  const std::string path = Write("f.txt", "line1\nline2\n");
  Result<std::string> file = ReadFile(path);
  ASSERT_TRUE(file.ok()) << ErrorText(file.err);
  EXPECT_EQ(file.value, "line1\nline2\n");
  Result<std::string> empty = ReadFile(Write("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");
}

// Both halves of the Result are filled here: the 12 bytes arrive in four reads of three, and the
// fifth read fails.
TEST_F(IoTest, ReadAllKeepsWhatCameBeforeAnError) {
  FailingReader r;
  Result<std::string> got = ReadAll(r);
  EXPECT_EQ(ErrorText(got.err), "device gone");
  EXPECT_EQ(got.value, "partial data");
}

TEST_F(IoTest, FileErrorsNameOperationPathAndReason) {
  Result<std::string> missing = ReadFile(dir_ + "/nope");
  EXPECT_EQ(ErrorText(missing.err), "open " + dir_ + "/nope: no such file or directory");
  // Opening a directory for reading succeeds on Linux; the read is what fails, hence the other
  // operation name.
  Result<std::string> directory = ReadFile(dir_);
  EXPECT_EQ(ErrorText(directory.err), "read " + dir_ + ": is a directory");

  auto opened = OpenFileReader(Write("g", "x"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value->Close(), nullptr);
  // A second Close is an error rather than a no-op, and reading after Close fails too.
  EXPECT_EQ(ErrorText(opened.value->Close()), "close " + dir_ + "/g: file already closed");
  char c;
  EXPECT_FALSE(opened.value->Read(&c, 1).ok());
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(LibcErrnoText(EACCES), "Permission denied");
}

TEST_F(IoTest, OpenedFilesAreNotInherited) {
  auto opened = OpenFileReader(Write("h", "x"));
  ASSERT_TRUE(opened.ok());
  // The reader's descriptor is the highest one just opened.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // open returns the lowest free number, so with no gaps in the table the reader sits just below
  // the probe. At least 1 keeps probe - 1 a valid number.
  ASSERT_GE(probe, 1);
  EXPECT_TRUE(::fcntl(probe - 1, F_GETFD) & FD_CLOEXEC);
  ::close(probe);
}

TEST(FdWriterTest, WritesEverythingAndLeavesTheDescriptorOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'q');  // larger than the pipe's buffer: needs several writes
  std::string received;
  {
    // Something must drain the pipe while Write runs, or it would block once the buffer is full.
    // The loop ends when the write end is closed, so that close has to come before the scope ends,
    // where the jthread joins; after the join, received is complete.
    std::jthread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
    });
    auto w = MakeFdWriter(fds[1]);
    EXPECT_EQ(w->Write(data), nullptr);
    EXPECT_EQ(w->Close(), nullptr);
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);  // still ours to close
    ::close(fds[1]);
  }
  ::close(fds[0]);
  EXPECT_EQ(received, data);

  EXPECT_EQ(ErrorText(MakeFdWriter(-1)->Write("x")), "write fd -1: bad file descriptor");
  EXPECT_EQ(MakeDiscardWriter()->Write("anything"), nullptr);
}

TEST_F(IoTest, WholeWritesAtAnOffsetLeaveThePositionAlone) {
  const std::string path = Write("f", "0123456789");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(WriteAllAt(fd, "abc", 5), 0);
  EXPECT_EQ(WriteAllAt(fd, "XY", 12), 0);  // past the end: the gap reads as zeros
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  EXPECT_EQ(WriteAll(fd, "__"), 0);  // at the descriptor's own position
  ::close(fd);
  // From 0123456789: "abc" at 5 gives 01234abc89, "XY" at 12 leaves two zero bytes before it, and
  // "__" lands at position 2. The length 14 is explicit because of those zeros.
  EXPECT_EQ(ReadFile(path).value, std::string("01__4abc89\0\0XY", 14));

  const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  // The helpers return the errno value itself, with 0 for success.
  EXPECT_EQ(WriteAll(ro, "x"), EBADF);
  EXPECT_EQ(WriteAllAt(ro, "x", 0), EBADF);
  EXPECT_EQ(WriteAll(ro, ""), 0);  // nothing to write is no write at all
  ::close(ro);
}

}  // namespace
}  // namespace zendrels
