#pragma once
// A unix listener that takes no connection and whose queue holds one: every further
// connect finds the queue full until Accept takes the one waiting. What an agent too busy
// to accept looks like from a dialling peer.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/base/unique_fd.h"
#include "common/pipes/pipes.h"

namespace zendrels::testing {

class FullQueue {
 public:
  explicit FullQueue(const std::string& path) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    auto filler = pipes::DialPipe(path, std::chrono::seconds(1));
    EXPECT_TRUE(filler.ok());
    if (filler.ok()) filler_ = std::move(filler.value);
  }

  // Accepts whatever is queued, one connection a call.
  UniqueFd Accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  std::unique_ptr<pipes::Conn> filler_;
};

}  // namespace zendrels::testing
