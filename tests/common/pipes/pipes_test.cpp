#include "common/pipes/pipes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace zendrels::pipes {
namespace {

class PipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr-pipes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(PipesTest, ListenDialAndExchange) {
  auto listener = CreatePipe(Path("a.sock"), PipeConfig{});
  ASSERT_TRUE(listener.ok()) << ErrorText(listener.err);

  std::jthread server([&] {
    auto conn = listener.value->Accept();
    ASSERT_TRUE(conn.ok());
    char buf[16];
    auto got = conn.value->Read(buf, sizeof buf, std::chrono::seconds(5));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf, got.value), "ping");
    EXPECT_FALSE(conn.value->WriteAll("pong"));
  });

  auto conn = DialPipe(Path("a.sock"), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << ErrorText(conn.err);
  ASSERT_FALSE(conn.value->WriteAll("ping"));
  char buf[16];
  auto got = conn.value->Read(buf, sizeof buf, std::chrono::seconds(5));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, got.value), "pong");
}

TEST_F(PipesTest, StaleSocketFileIsReplaced) {
  { std::FILE* f = std::fopen(Path("stale.sock").c_str(), "w"); std::fclose(f); }
  auto listener = CreatePipe(Path("stale.sock"), PipeConfig{});
  ASSERT_TRUE(listener.ok()) << ErrorText(listener.err);
  struct stat st;
  ASSERT_EQ(::stat(Path("stale.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(PipesTest, CloseWakesBlockedAcceptAndRemovesFile) {
  auto listener = CreatePipe(Path("b.sock"), PipeConfig{});
  ASSERT_TRUE(listener.ok());
  Err accept_err;
  std::jthread server([&] { accept_err = listener.value->Accept().err; });
  // Close from another thread while Accept may or may not have started waiting: either
  // way the accept must end with the closed error.
  EXPECT_FALSE(listener.value->Close());
  server.join();
  EXPECT_EQ(accept_err, Listener::ErrClosed());
  EXPECT_FALSE(std::filesystem::exists(Path("b.sock")));
  EXPECT_EQ(listener.value->Close(), Listener::ErrClosed()) << "a second close reports it";
}

TEST_F(PipesTest, ErrorsNameThePath) {
  auto missing = DialPipe(Path("missing.sock"), std::chrono::seconds(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err->Error(),
            "dial unix " + Path("missing.sock") + ": connect: No such file or directory");

  const std::string long_path = Path(std::string(200, 'x'));
  EXPECT_FALSE(CreatePipe(long_path, PipeConfig{}).ok());
  EXPECT_FALSE(DialPipe(long_path, std::chrono::seconds(1)).ok());
}

TEST_F(PipesTest, ReadTimesOutOnSilentPeer) {
  auto listener = CreatePipe(Path("c.sock"), PipeConfig{});
  ASSERT_TRUE(listener.ok());
  auto client = DialPipe(Path("c.sock"), std::chrono::seconds(1));
  ASSERT_TRUE(client.ok());
  auto conn = listener.value->Accept();
  ASSERT_TRUE(conn.ok());
  char buf[4];
  auto got = conn.value->Read(buf, sizeof buf, std::chrono::milliseconds(20));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->Error(), "i/o timeout");
  auto peer = conn.value->Peer();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.value.uid, ::getuid());
  EXPECT_EQ(peer.value.pid, ::getpid());
}

}  // namespace
}  // namespace zendrels::pipes
