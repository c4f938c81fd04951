// The bus client layer against a private dbus-daemon.

#include "common/dbus/bus.h"

#include <dbus/dbus.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "integration/test_process.h"

// Every user and group lookup of this program lands here: libdbus's archive is linked
// into it, so its calls resolve to these definitions rather than the C library's. The
// static plugin may keep the C library's (they cannot work there) only if a client never
// makes them.
namespace {
std::atomic<int> lookups{0};
}  // namespace
extern "C" int getpwnam_r(const char*, struct passwd*, char*, size_t, struct passwd** result) {
  ++lookups;
  *result = nullptr;
  return ENOENT;
}
extern "C" int getpwuid_r(uid_t, struct passwd*, char*, size_t, struct passwd** result) {
  ++lookups;
  *result = nullptr;
  return ENOENT;
}
extern "C" int getgrouplist(const char*, gid_t, gid_t*, int* ngroups) {
  ++lookups;
  *ngroups = 0;
  return -1;
}

namespace zendrels::dbus {
namespace {

using namespace std::chrono_literals;
using testing::TestProcess;

// The service tests' private bus configuration.
std::string BusConfig() {
  return std::filesystem::path(ZR_TESTDATA_DIR "/../../../events/service/testdata/bus/bus.conf")
      .lexically_normal();
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
      GTEST_SKIP() << "dbus-daemon missing (scripts/install-deps)";
    }
    dir_ = testing::MakeTempDir("zr-bus");
    address_ = "unix:path=" + dir_ + "/bus.sock";
    bus_ = std::make_unique<TestProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + BusConfig(),
                                 "--address=" + address_, "--nofork", "--nopidfile"},
        dir_);
    ASSERT_TRUE(testing::Eventually([&] {
      return testing::UnixSocketListening(dir_ + "/bus.sock");
    })) << bus_->Stderr();
  }
  void TearDown() override {
    bus_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Connection> Open() {
    auto c = Connection::Open(address_, 5s, {});
    EXPECT_TRUE(c.ok()) << ErrorText(c.err);
    return std::move(c.value);
  }

  std::string dir_, address_;
  std::unique_ptr<TestProcess> bus_;
};

TEST_F(BusTest, AuthenticatesAndCallsWithoutLookingUpUsers) {
  lookups = 0;
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->UniqueName().starts_with(":")) << c->UniqueName();
  auto names =
      c->Call(NewCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "ListNames"), 5s, {});
  ASSERT_TRUE(names.ok()) << ErrorText(names.err);
  EXPECT_EQ(lookups.load(), 0);
}

TEST_F(BusTest, ErrorsNameTheirCause) {
  struct Case {
    const char* address;
    const char* text;
  };
  for (const Case& c : {Case{"tcp:host=127.0.0.1,port=1", "not a local socket"},
                        Case{"unix:path=/nonexistent/zr-bus.sock", "connecting to"}}) {
    auto got = Connection::Open(c.address, 5s, {});
    ASSERT_FALSE(got.ok()) << c.address;
    EXPECT_NE(ErrorText(got.err).find(c.text), std::string::npos) << ErrorText(got.err);
  }
  auto conn = Open();
  ASSERT_TRUE(conn);
  auto unknown = conn->Call(NewCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager", "Subscribe"),
                            5s, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(ErrorText(unknown.err).find("org.freedesktop.DBus.Error.ServiceUnknown"),
            std::string::npos)
      << ErrorText(unknown.err);
  // The answer's name, apart, for callers that act on the kind of refusal.
  EXPECT_EQ(ErrorName(unknown.err), "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(ErrorName(MakeError("org.freedesktop.DBus.Error.ServiceUnknown: x")), "");
}

// A peer that never answers: the call ends at its time-out, or at once at the stop.
TEST_F(BusTest, CallEndsAtTimeoutOrStop) {
  auto caller = Open();
  auto silent = Open();
  ASSERT_TRUE(caller && silent);
  auto call = [&] {
    return NewCall(silent->UniqueName().c_str(), "/x", "org.example.Never", "Answer");
  };
  auto got = caller->Call(call(), 200ms, {});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(ErrorText(got.err).find("no answer to Answer within 200 ms"), std::string::npos)
      << ErrorText(got.err);

  // The outcome does not hang on when the stop lands: a token that fired before the wait
  // ends it as surely as one that fires during it. The pause only makes the usual case
  // the one where the call is already waiting.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  got = caller->Call(call(), 60s, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(ErrorText(got.err).find("stopped during Answer"), std::string::npos)
      << ErrorText(got.err);
}

TEST_F(BusTest, LostConnectionEndsTheWait) {
  auto c = Open();
  ASSERT_TRUE(c);
  bus_->Signal(SIGTERM);
  ASSERT_TRUE(bus_->Wait().has_value());
  auto got = c->WaitSignal(std::chrono::steady_clock::now() + 60s, {});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(ErrorText(got.err).find("lost"), std::string::npos) << ErrorText(got.err);
}

}  // namespace
}  // namespace zendrels::dbus
