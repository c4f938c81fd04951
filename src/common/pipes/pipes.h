#pragma once
// Local sockets: the three paths the agent hands the plugin name unix-domain stream
// sockets ("pipes" in the agent's own words).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/base/errors.h"
#include "common/base/unique_fd.h"

namespace zendrels::pipes {

// A read or write that ran out of its time budget. Compare by identity, or with
// IsTimeout: the text is for people, and a peer's own message may contain it.
const Err& ErrTimeout();
bool IsTimeout(const Err& err);

// The agent's settings are accepted for compatibility and have no effect here, except
// OwnerOnly.
struct PipeConfig {
  std::string SecurityDescriptor;
  bool MessageMode = false;
  std::int32_t InputBufferSize = 0;
  std::int32_t OutputBufferSize = 0;
  // The socket file is created with mode 0600 (less the umask), so that no other user can
  // connect at any moment of its life.
  bool OwnerOnly = false;
};

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One connected stream; one exchange per connection.
class Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads up to n bytes, waiting at most `timeout` for the first (a negative timeout
  // waits forever). 0 with no error is the peer's end of stream.
  Result<std::size_t> Read(char* buf, std::size_t n, std::chrono::milliseconds timeout);
  // Waits at most `timeout` until a Read would not wait (input, end of stream or an
  // error); false when the time ran out first.
  Result<bool> WaitReadable(std::chrono::milliseconds timeout);
  // Writes all of data, waiting at most `timeout` in all for the peer to take it (a
  // negative timeout waits forever); ErrTimeout() once the budget is spent.
  Err WriteAll(std::string_view data,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  // Reads and drops what the peer has already sent, up to `limit` bytes, without waiting:
  // closing a socket with unread input makes the peer's read of our answer fail.
  void DiscardPending(std::size_t limit);
  // Ends both directions at once; a Read or WriteAll blocked in another thread returns.
  void Abort();
  // Ends our sending side so the peer sees end of stream.
  Err CloseWrite();
  Err Close();
  Result<PeerCred> Peer() const;
  int Fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// A listening socket; closing it removes the socket file and wakes a blocked Accept.
class Listener {
 public:
  Listener(UniqueFd fd, UniqueFd wake, std::string path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; an error once the listener was closed (ErrClosed()).
  Result<std::unique_ptr<Conn>> Accept();
  // Safe to call from any thread; a second close reports ErrClosed().
  Err Close();
  const std::string& Path() const { return path_; }

  static const Err& ErrClosed();

 private:
  std::mutex mu_;
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd
  std::string path_;
  bool closed_ = false;
  bool accepting_ = false;
};

// Removes any file at path (ignoring failure), then listens there.
Result<std::unique_ptr<Listener>> CreatePipe(const std::string& path, const PipeConfig& cfg);
// Connects to path; the time-out bounds only the connect. While the listener's queue is
// full the connect waits for room, until the time-out or until `stop` fires.
Result<std::unique_ptr<Conn>> DialPipe(const std::string& path, std::chrono::milliseconds timeout,
                                       std::stop_token stop = {});

}  // namespace zendrels::pipes
