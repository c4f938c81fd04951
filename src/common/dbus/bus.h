#pragma once
// A client connection to a message bus over libdbus, driven by its owner's thread alone:
// every call waits in poll() with a deadline and ends early when the caller's token
// fires, so no call can hold a watcher past its stop. Only "unix:" addresses are taken:
// the system bus is a local socket, and the TCP transports would need the host name
// lookups a static program cannot serve.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/base/errors.h"

struct DBusConnection;
struct DBusMessage;

namespace zendrels::dbus {

struct MessageUnref {
  void operator()(DBusMessage* m) const;
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus's well-known socket.
std::string SystemBusAddress();

// A new method call; null only when memory runs out.
Message NewCall(const char* destination, const char* path, const char* interface,
                const char* method);

// The name of the error a peer answered a call with (such as
// "org.freedesktop.DBus.Error.UnknownMethod"); empty when err is not such an answer.
std::string ErrorName(const Err& err);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, authenticates and registers with the bus (Hello) within timeout.
  static Result<std::unique_ptr<Connection>> Open(const std::string& address,
                                                  std::chrono::milliseconds timeout,
                                                  std::stop_token token);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the call and waits for its reply within timeout. An error reply is an error
  // value with the error's name and text (see ErrorName). Signals that arrive meanwhile are
  // kept for TakeSignals. A call to a unique name (":1.5") or to the bus itself takes its
  // reply only from that sender: any peer may address a reply to us, and a reply serial is
  // easily guessed.
  Result<Message> Call(Message call, std::chrono::milliseconds timeout, std::stop_token token);

  // Waits until a signal is kept, the deadline passes or the token fires; true when a
  // signal is kept. An error when the connection is lost.
  Result<bool> WaitSignal(Clock::time_point deadline, std::stop_token token);
  std::vector<Message> TakeSignals();

  // Decides, as each signal arrives and in the order they arrive, whether it is kept for
  // TakeSignals; the others are dropped at once, so that a peer sending many costs no
  // memory. Keeps every signal when unset.
  void SetSignalFilter(std::function<bool(DBusMessage*)> keep) { keep_ = std::move(keep); }

  // The name the bus gave this connection.
  const std::string& UniqueName() const { return name_; }

 private:
  Connection(DBusConnection* conn, int wakeFd);
  // Moves bytes both ways without blocking and sorts what arrived; false once the
  // connection is lost.
  // A reply counts only from `from` when it is not empty.
  bool pump(unsigned serial, const std::string& from, Message* reply);
  // Waits for the socket (or the token) until deadline; false at the deadline or stop.
  bool waitSocket(Clock::time_point deadline, const std::stop_token& token);

  DBusConnection* conn_;
  int wakeFd_;
  std::vector<Message> signals_;
  std::function<bool(DBusMessage*)> keep_;
  std::string name_;
};

}  // namespace zendrels::dbus
