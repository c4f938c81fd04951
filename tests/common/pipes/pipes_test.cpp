#include "common/pipes/pipes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/eventually.h"
#include "support/full_queue.h"

namespace zendrels::pipes {
namespace {

class PipesTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a pointer to a literal.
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
    // An Err is false when it holds no error, so EXPECT_FALSE here means the whole write
    // succeeded.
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
  {
    // An ordinary file plays the leftover. Binding to a path that already exists fails whatever
    // kind of file is there, so the listener can only come up if the file is removed first; the
    // S_ISSOCK check shows that a socket took its place.
    std::FILE* f = std::fopen(Path("stale.sock").c_str(), "w");
    std::fclose(f);
  }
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
  // accept_err is a plain variable written by this thread, which is why it is compared only after
  // the join.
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
  // The whole text is pinned, so the operation, the path and the system's reason must all stay in
  // the message.
  EXPECT_EQ(missing.err->Error(),
            "dial unix " + Path("missing.sock") + ": connect: No such file or directory");

  // A socket address has room for little more than 100 bytes of path, so a 200-character name
  // cannot fit. Both calls must report that as an error and not cut the name short.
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
  auto readable = conn.value->WaitReadable(std::chrono::milliseconds(20));
  ASSERT_TRUE(readable.ok());
  EXPECT_FALSE(readable.value);
  char buf[4];
  auto got = conn.value->Read(buf, sizeof buf, std::chrono::milliseconds(20));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(pipes::IsTimeout(got.err)) << got.err->Error();
  // Recognised by identity only: an error that merely reads the same is something else.
  EXPECT_FALSE(pipes::IsTimeout(MakeError("i/o timeout")));
  // End of stream counts as readable: the read that follows reports it without waiting.
  client.value->CloseWrite();
  readable = conn.value->WaitReadable(std::chrono::seconds(5));
  ASSERT_TRUE(readable.ok());
  EXPECT_TRUE(readable.value);
  auto peer = conn.value->Peer();
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.value.uid, ::getuid());
  EXPECT_EQ(peer.value.pid, ::getpid());
}

TEST_F(PipesTest, OwnerOnlySocketHasItsModeFromTheStart) {
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early. With 022 the ordinary socket ends up as 0777 less 022, which is
  // 0755; the owner-only one must be 0600.
  const mode_t old = ::umask(022);
  auto open = CreatePipe(Path("open.sock"), PipeConfig{});
  PipeConfig restricted;
  restricted.OwnerOnly = true;
  auto owner = CreatePipe(Path("owner.sock"), restricted);
  ::umask(old);
  ASSERT_TRUE(open.ok() && owner.ok());
  struct stat st;
  ASSERT_EQ(::stat(Path("owner.sock").c_str(), &st), 0);
  // The mask 07777 drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Path("open.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

using testing::FullQueue;

TEST_F(PipesTest, DialWaitsForRoomInAFullQueue) {
  FullQueue queue(Path("full.sock"));

  // Nobody makes room: a clear error once the time-out has passed.
  const auto t0 = std::chrono::steady_clock::now();
  auto full = DialPipe(Path("full.sock"), std::chrono::milliseconds(300));
  ASSERT_FALSE(full.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_NE(full.err->Error().find("listen queue stayed full"), std::string::npos)
      << full.err->Error();

  // The caller's token ends a wait that the time-out would let go on for a minute.
  std::stop_source stop;
  std::atomic<bool> done{false};
  Err cancelled;
  std::jthread dialer([&] {
    cancelled = DialPipe(Path("full.sock"), std::chrono::seconds(60), stop.get_token()).err;
    done = true;
  });
  // The request may arrive before the dial has begun to wait or during the wait, and both must end
  // as cancelled. The 5 second limit below is far under the dial's own 60, so the time-out cannot
  // be what ended it.
  stop.request_stop();
  ASSERT_TRUE(zendrels::testing::Eventually([&] { return done.load(); }, std::chrono::seconds(5)));
  dialer.join();
  ASSERT_TRUE(cancelled);
  EXPECT_NE(cancelled->Error().find("cancelled"), std::string::npos) << cancelled->Error();

  // Room made while the dial waits: it connects, and the connection works.
  std::atomic<bool> connected{false};
  // The dialling thread fills this in before it sets the flag, and the test uses it only after
  // joining that thread.
  std::unique_ptr<Conn> conn;
  std::jthread late([&] {
    auto got = DialPipe(Path("full.sock"), std::chrono::seconds(30));
    EXPECT_TRUE(got.ok()) << ErrorText(got.err);
    if (got.ok()) conn = std::move(got.value);
    connected = true;
  });
  UniqueFd first = queue.Accept();  // the filler: the waiting dial takes its place
  ASSERT_TRUE(zendrels::testing::Eventually([&] { return connected.load(); }));
  late.join();
  ASSERT_TRUE(conn);
  // This accept yields the connection that was dialled late; the byte read from it below proves
  // that it is the other end of conn.
  UniqueFd second = queue.Accept();
  ASSERT_TRUE(second.valid());
  EXPECT_FALSE(conn->WriteAll("x"));
  char c = 0;
  EXPECT_EQ(::read(second.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(PipesTest, WriteToAPeerThatNeverReadsEndsWithinItsBudget) {
  auto listener = CreatePipe(Path("w.sock"), PipeConfig{});
  ASSERT_TRUE(listener.ok());
  auto client = DialPipe(Path("w.sock"), std::chrono::seconds(1));
  ASSERT_TRUE(client.ok());
  auto conn = listener.value->Accept();
  ASSERT_TRUE(conn.ok());
  const std::string big(8 << 20, 'x');  // far more than a socket buffer holds
  Err err = conn.value->WriteAll(big, std::chrono::milliseconds(100));
  ASSERT_TRUE(err);
  EXPECT_TRUE(pipes::IsTimeout(err)) << err->Error();

  // Abort from another thread ends a write that has no budget at all.
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    err = conn.value->WriteAll(big);
    done = true;
  });
  conn.value->Abort();
  ASSERT_TRUE(zendrels::testing::Eventually([&] { return done.load(); }, std::chrono::seconds(5)));
  writer.join();
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace zendrels::pipes
