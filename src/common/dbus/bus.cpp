#include "common/dbus/bus.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "common/base/format.h"
#include "common/base/io.h"

// libdbus's socket code refers to libsystemd's socket activation, which only a bus server
// uses; Debian ships no static libsystemd. These stand-ins answer as a process that was
// handed no sockets would be told, and no client path calls them.
extern "C" int sd_listen_fds(int /*unset_environment*/) {
  return -ENOSYS;
}
extern "C" int sd_is_socket(int /*fd*/, int /*family*/, int /*type*/, int /*listening*/) {
  return -ENOSYS;
}

namespace zendrels::dbus {
namespace {

constexpr std::string_view kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

// libdbus's error, freed with the object.
struct BusError {
  DBusError e;
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  std::string text() const {
    return std::string(e.name != nullptr ? e.name : "") + ": " +
           (e.message != nullptr ? e.message : "");
  }
};

// An error answer of a peer, which keeps the error's name apart for the caller to tell
// one kind of refusal from another.
class AnswerError : public ErrorValue {
 public:
  AnswerError(std::string name, std::string text)
      : name_(std::move(name)), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_, text_;
};

// libdbus queues this signal itself when the connection ends; it is not sent by the bus.
bool isDisconnected(DBusMessage* m) {
  return dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected") != 0;
}

}  // namespace

void MessageUnref::operator()(DBusMessage* m) const {
  if (m != nullptr) dbus_message_unref(m);
}

std::string SystemBusAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultSystemBus);
}

Message NewCall(const char* destination, const char* path, const char* interface,
                const char* method) {
  return Message(dbus_message_new_method_call(destination, path, interface, method));
}

std::string ErrorName(const Err& err) {
  const auto* answer = dynamic_cast<const AnswerError*>(err.get());
  return answer != nullptr ? answer->name() : std::string();
}

Connection::Connection(DBusConnection* conn, int wakeFd) : conn_(conn), wakeFd_(wakeFd) {}

Connection::~Connection() {
  // libdbus requires a private connection to be closed before its last reference is dropped.
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
  ::close(wakeFd_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& address,
                                                     std::chrono::milliseconds timeout,
                                                     std::stop_token token) {
  // Each entry of an address list must be a local socket (see the header).
  for (std::string_view rest = address; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    const std::string_view entry = rest.substr(0, semi);
    if (!entry.empty() && !entry.starts_with("unix:")) {
      return Errorf("bus address %q is not a local socket", address);
    }
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Errorf("eventfd: %v", ErrnoText(errno));
  BusError err;
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err.e);
  if (conn == nullptr) {
    ::close(wake);
    return Errorf("connecting to %s: %s", address, err.text());
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  std::unique_ptr<Connection> c(new Connection(conn, wake));
  // The first call authenticates on the way; its reply means the bus took us.
  Message hello = NewCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  Result<Message> reply = c->Call(std::move(hello), timeout, std::move(token));
  if (!reply.ok()) return reply.err;
  const char* name = nullptr;
  if (dbus_message_get_args(reply.value.get(), nullptr, DBUS_TYPE_STRING, &name,
                            DBUS_TYPE_INVALID) &&
      name != nullptr) {
    c->name_ = name;
  }
  return c;
}

bool Connection::pump(unsigned serial, const std::string& from, Message* reply) {
  dbus_connection_read_write(conn_, 0);
  while (DBusMessage* raw = dbus_connection_pop_message(conn_)) {
    Message m(raw);
    const int type = dbus_message_get_type(raw);
    if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
      if (isDisconnected(raw)) return false;
      if (!keep_ || keep_(raw)) signals_.push_back(std::move(m));
    } else if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
               reply != nullptr && serial != 0 && dbus_message_get_reply_serial(raw) == serial) {
      const char* sender = dbus_message_get_sender(raw);
      if (from.empty() || (sender != nullptr && from == sender)) *reply = std::move(m);
    }
    // Anything else (a late reply to a call given up, a call to us, a reply from a peer
    // we did not ask) is dropped.
  }
  return dbus_connection_get_is_connected(conn_) != 0;
}

bool Connection::waitSocket(Clock::time_point deadline, const std::stop_token& token) {
  int fd = -1;
  if (!dbus_connection_get_unix_fd(conn_, &fd)) return false;
  // Runs on the thread that requests the stop, or right here if the stop has already come. Its
  // destructor waits for a callback running on another thread, so the lambda cannot use this
  // object after the function returns.
  std::stop_callback wake(token, [this] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  });
  for (;;) {
    if (token.stop_requested()) return false;
    // Rounds up, so that 0.4 ms left becomes a 1 ms wait and not an early timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Asks for writability only while output is queued; an idle socket is nearly always writable
    // and would end each poll at once.
    if (dbus_connection_has_messages_to_send(conn_)) fds[0].events |= POLLOUT;
    // The cap of 60000 ms keeps the value within int. After a capped wait or an EINTR the loop
    // works out the remaining time again.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) return false;
    // True means only that something is worth pumping; a whole message may not have arrived yet.
    if (n > 0) return !token.stop_requested();
  }
}

Result<Message> Connection::Call(Message call, std::chrono::milliseconds timeout,
                                 std::stop_token token) {
  if (!call) return MakeError("out of memory for a bus call");
  const Clock::time_point deadline = Clock::now() + timeout;
  dbus_uint32_t serial = 0;
  if (!dbus_connection_send(conn_, call.get(), &serial)) {
    return MakeError("out of memory for a bus call");
  }
  const std::string method = dbus_message_get_member(call.get());
  const char* destination = dbus_message_get_destination(call.get());
  std::string from;
  if (destination != nullptr &&
      (destination[0] == ':' || std::string_view(destination) == DBUS_SERVICE_DBUS)) {
    from = destination;
  }
  Message reply;
  for (;;) {
    if (!pump(serial, from, &reply)) return Errorf("bus connection lost during %s", method);
    if (reply) break;
    if (!waitSocket(deadline, token)) {
      if (token.stop_requested()) return Errorf("stopped during %s", method);
      // One last look: the reply may have come with the deadline.
      if (!pump(serial, from, &reply)) return Errorf("bus connection lost during %s", method);
      if (reply) break;
      return Errorf("no answer to %s within %d ms", method, timeout.count());
    }
  }
  if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
    BusError err;
    dbus_set_error_from_message(&err.e, reply.get());
    return Err(std::make_shared<AnswerError>(err.e.name != nullptr ? err.e.name : "",
                                             Sprintf("%s: %s", method, err.text())));
  }
  return reply;
}

Result<bool> Connection::WaitSignal(Clock::time_point deadline, std::stop_token token) {
  for (;;) {
    if (!pump(0, {}, nullptr)) return MakeError("bus connection lost");
    if (!signals_.empty()) return true;
    if (!waitSocket(deadline, token)) {
      if (!pump(0, {}, nullptr)) return MakeError("bus connection lost");
      return !signals_.empty();
    }
  }
}

std::vector<Message> Connection::TakeSignals() {
  // Leaves signals_ empty and passes ownership to the caller. Until this is called, WaitSignal
  // keeps returning true without waiting, as long as the connection holds.
  return std::exchange(signals_, {});
}

}  // namespace zendrels::dbus
