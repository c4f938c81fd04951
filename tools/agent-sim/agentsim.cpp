/*
 * Plays the agent's end of the plugin sockets: records the event requests a plugin sends, answers
 * them as the current settings say, and can send the plugin one control request. An accept thread
 * queues connections for a pool of workers, and each worker takes one connection at a time through
 * reading, recording and answering. A second thread holds logger connections when a logger path is
 * given. Stop writes an eventfd that wakes the polling threads and closes the listeners to end
 * both accept loops. Events, the connection queue, logger connections and answer settings each
 * have their own mutex. Recorded events can be rendered as text, in full or on one line.
 */
#include "agent-sim/agentsim.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

namespace zendrels::agentsim {
namespace {

// One shared value, so Serve can tell a read cut short by Stop from a malformed request and close
// without a 400.
const Err& ErrStopping() {
  static const Err err = MakeError("agent simulator is stopping");
  return err;
}

// Waits until fd is readable or stopFd fires. 1: fd readable, 0: stopping, -1: poll failed.
int WaitReadable(int fd, int stopFd, std::chrono::milliseconds timeout) {
  // The stop descriptor sits first so that a call with fd = -1 can poll it alone, which turns the
  // wait into a sleep that Stop can interrupt.
  pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = fd >= 0 ? 2 : 1;
  // A negative timeout waits without limit. An interrupted poll starts again with the same full
  // timeout.
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    const int rc = ::poll(p, static_cast<nfds_t>(n), ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    // Checked before fd, so stopping wins when both are ready.
    if (p[0].revents != 0) return 0;
    if (rc == 0) return 2;  // timed out
    // Also reached when the peer hung up or the socket has an error, since poll reports those
    // unasked; the read that follows then sees the end or the error.
    return 1;
  }
}

// The server side of one event connection: every read also wakes on Stop, and every
// byte read is kept so the request can be shown exactly as it came.
class RecordingStream final : public protocol::Stream {
 public:
  RecordingStream(pipes::Conn& conn, int stopFd) : conn_(conn), stopFd_(stopFd) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // There is no timeout here: a plugin that connects and stays silent occupies its worker until
    // it sends, closes or Stop fires.
    const int ready = WaitReadable(conn_.Fd(), stopFd_, std::chrono::milliseconds(-1));
    if (ready == 0) return ErrStopping();
    if (ready < 0) return Err(MakeError(std::string("poll: ") + std::strerror(errno)));
    for (;;) {
      const ssize_t got = ::read(conn_.Fd(), buf, n);
      if (got >= 0) {
        // Appended before the parser sees the bytes, so raw also holds whatever was read beyond
        // the parsed request. A result of 0 is the end of the stream and adds nothing.
        raw.append(buf, static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) continue;
      return Err(MakeError(std::string("read: ") + std::strerror(errno)));
    }
  }
  Err Write(std::string_view data) override { return conn_.WriteAll(data); }

  std::string raw;

 private:
  // Borrowed from Serve's caller, which keeps the connection alive for longer than this stream.
  pipes::Conn& conn_;
  int stopFd_;
};

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status " + std::to_string(status);
  }
}

// Leaves the head open, without the blank line: WriteAnswer still has to add the header that says
// how the body is framed.
std::string ResponseHead(int status, const std::string& requestId) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += "Connection: close\r\nContent-Type: text/plain\r\n";
  if (!requestId.empty()) out += "X-Request-Id: " + requestId + "\r\n";
  return out;
}

// The answer goes out in several writes so a reader really meets chunk boundaries.
Err WriteAnswer(pipes::Conn& conn, int status, const std::string& requestId,
                const std::string& body, bool chunked) {
  std::string head = ResponseHead(status, requestId);
  if (!chunked) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return conn.WriteAll(head + body);
  }
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (Err err = conn.WriteAll(head)) return err;
  // A third of the body, rounded up, so there are at most three chunks: 10 bytes give parts of 4,
  // 4 and 2. An empty body skips the loop and sends just the closing zero chunk.
  const std::size_t part = std::max<std::size_t>(1, (body.size() + 2) / 3);
  for (std::size_t pos = 0; pos < body.size(); pos += part) {
    const std::string piece = body.substr(pos, part);
    std::ostringstream chunk;
    // Chunk sizes are hexadecimal on the wire: a piece of 26 bytes is announced as 1a.
    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    if (Err err = conn.WriteAll(chunk.str())) return err;
  }
  return conn.WriteAll("0\r\n\r\n");
}

// Drops logger connections whose peer has gone; a presence check sends no data, and
// anything it does send is discarded.
bool PeerGone(const pipes::Conn& conn) {
  // MSG_DONTWAIT keeps this from blocking on a quiet peer. Pending data has to be drained first,
  // because the end of the stream only shows as 0 once everything before it is read; EAGAIN then
  // means open but silent.
  char buf[256];
  for (;;) {
    const ssize_t got = ::recv(conn.Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got > 0) continue;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

AgentSim::AgentSim(Options opts, UniqueFd stopFd)
    : opts_(std::move(opts)), stopFd_(std::move(stopFd)) {}

Result<std::unique_ptr<AgentSim>> AgentSim::Start(Options opts) {
  if (opts.pluginToAgentPath.empty()) {
    return Err(MakeError("agent simulator: no plugin-to-agent socket path"));
  }
  UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd.valid()) return Err(MakeError(std::string("eventfd: ") + std::strerror(errno)));

  // The threads started below keep this raw pointer, so the object must stay at one address until
  // Stop has joined them; the unique_ptr holds it there.
  std::unique_ptr<AgentSim> sim(new AgentSim(std::move(opts), std::move(stopFd)));
  auto p2a = pipes::CreatePipe(sim->opts_.pluginToAgentPath, pipes::PipeConfig{});
  // Returning here destroys sim, so Stop also runs on an object with no listeners and no threads,
  // which is why it tests each of them.
  if (!p2a) return p2a.err;
  sim->p2a_ = std::move(p2a.value);
  if (!sim->opts_.loggerPath.empty()) {
    auto logger = pipes::CreatePipe(sim->opts_.loggerPath, pipes::PipeConfig{});
    if (!logger) return logger.err;  // the destructor closes the other socket
    sim->logger_ = std::move(logger.value);
    sim->loggerThread_ = std::jthread([s = sim.get()] { s->LoggerLoop(); });
  }
  // Started last, when no later step can fail, so no event is taken by a simulator that Start then
  // gives up.
  sim->acceptThread_ = std::jthread([s = sim.get()] { s->AcceptLoop(); });
  return sim;
}

AgentSim::~AgentSim() {
  Stop();
}

// The order matters: wake and close first, then join the accept threads, then the workers, and
// clear the containers when no thread uses them any more. Later calls return at once, so the
// destructor may follow an explicit Stop.
void AgentSim::Stop() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  const std::uint64_t one = 1;
  // The eventfd is never read back, so it stays readable: one write wakes the threads polling now
  // and also those that poll later.
  [[maybe_unused]] const ssize_t w = ::write(stopFd_.get(), &one, sizeof one);
  if (p2a_) p2a_->Close();
  if (logger_) logger_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (loggerThread_.joinable()) loggerThread_.join();

  // No thread adds workers any more; the ones serving a connection return on the stop
  // descriptor, the idle ones on their stop token.
  std::vector<std::jthread> workers;
  {
    // The threads are moved out and joined without the lock, because a worker needs poolMu_ to
    // wake from its wait and leave. Joining under it would deadlock.
    std::lock_guard lock(poolMu_);
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.request_stop();
  // Destroying a jthread joins it, so this line returns when the last worker has ended.
  workers.clear();
  {
    std::lock_guard lock(poolMu_);
    queue_.clear();
  }
  std::lock_guard lock(loggerMu_);
  loggerConns_.clear();
}

// ---------------------------------------------------------------------------
// Sockets

void AgentSim::AcceptLoop() {
  for (;;) {
    auto conn = p2a_->Accept();
    if (!conn) {
      // Stop closes the listener, and ErrClosed is how this loop learns of it; other errors are
      // noted and retried.
      if (conn.err == pipes::Listener::ErrClosed()) return;
      Note("accept on " + opts_.pluginToAgentPath + " failed: " + ErrorText(conn.err));
      // Out of descriptors and the like: give the system a moment instead of spinning.
      if (WaitStop(std::chrono::milliseconds(100))) return;
      continue;
    }
    std::lock_guard lock(poolMu_);
    queue_.push_back(std::move(conn.value));
    // A worker is added when more connections wait than workers are idle, so a held or delayed
    // answer does not block the next event. With one idle worker, a first connection adds none,
    // and a second arriving before the first is taken makes 2 > 1 and adds one. A notified worker
    // that has not woken yet counts as idle while its connection still counts as queued, so the
    // comparison holds. The pool does not shrink before Stop.
    if (queue_.size() > idle_) {
      workers_.emplace_back([this](std::stop_token st) { Worker(std::move(st)); });
    }
    poolCv_.notify_one();
  }
}

void AgentSim::Worker(std::stop_token st) {
  std::unique_lock lock(poolMu_);
  for (;;) {
    // idle_ changes only under poolMu_, the lock AcceptLoop holds when it compares idle_ with the
    // queue.
    ++idle_;
    // The wait returns the predicate's value, even after a stop request: a worker still takes a
    // queued connection then, and Serve ends quickly on the stop descriptor. It gets false only
    // with the queue empty and a stop requested.
    const bool got = poolCv_.wait(lock, st, [&] { return !queue_.empty(); });
    --idle_;
    if (!got) return;
    std::unique_ptr<pipes::Conn> conn = std::move(queue_.front());
    queue_.pop_front();
    // Serving may last as long as the plugin likes, so the lock is released; otherwise neither
    // AcceptLoop nor the other workers could go on.
    lock.unlock();
    Serve(*conn);
    conn.reset();  // the answer is complete: closing ends the body for the reader
    lock.lock();
  }
}

void AgentSim::LoggerLoop() {
  for (;;) {
    auto conn = logger_->Accept();
    if (!conn) {
      if (conn.err == pipes::Listener::ErrClosed()) return;
      Note("accept on " + opts_.loggerPath + " failed: " + ErrorText(conn.err));
      if (WaitStop(std::chrono::milliseconds(100))) return;
      continue;
    }
    {
      std::lock_guard lock(loggerMu_);
      // Dead connections are swept only when a new one arrives. loggerAccepted_ is a running total
      // and does not fall with them.
      std::erase_if(loggerConns_, [](const auto& c) { return PeerGone(*c); });
      loggerConns_.push_back(std::move(conn.value));
      ++loggerAccepted_;
    }
    loggerCv_.notify_all();
  }
}

// True when Stop fired within d, false when the time simply passed. Used as a sleep that shutdown
// can cut short.
bool AgentSim::WaitStop(std::chrono::milliseconds d) const {
  return WaitReadable(-1, stopFd_.get(), d) == 0;
}

// ---------------------------------------------------------------------------
// One event request

void AgentSim::Serve(pipes::Conn& conn) {
  RecordingStream in(conn, stopFd_.get());
  protocol::ReadLimits limits;
  limits.HeaderLimit = kHeaderLimit;
  limits.BodyLimit = std::uint64_t{kHeaderLimit};
  auto req = protocol::ReadRequest(in, limits);
  if (!req) {
    // A plugin that closes without sending a request, or a shutdown, is not an error: the
    // connection ends without a note or an answer.
    if (protocol::IsEOF(req.err) || req.err == ErrStopping()) return;
    Note("malformed request: " + ErrorText(req.err));
    // The plugin may already be gone, so a failed write of the 400 is of no interest.
    [[maybe_unused]] Err ignored = WriteAnswer(conn, 400, "", ErrorText(req.err), false);
    return;
  }

  ReceivedEvent ev;
  ev.received = Time::Now();
  ev.target = std::move(req.value.Path);
  ev.headers = std::move(req.value.Headers);
  ev.requestId = ev.headers.GetKeyValue(protocol::kHeaderRequestID);
  ev.brokerPath = ev.headers.GetKeyValue(protocol::kHeaderBrokerPath);
  ev.persist = ev.headers.GetKeyValue(protocol::kHeaderPersistData);
  ev.taskBody = ev.headers.GetKeyValue(protocol::kHeaderTaskBody);
  ev.resourcePaths = ev.headers.GetKeyValues(protocol::kHeaderResourcePath);
  // Taken after ReadRequest has finished, when the stream has no more reads to record.
  ev.raw = std::move(in.raw);
  Record(ev);
  const std::string seq = std::to_string(ev.seq);

  // Read after Record, so an onEvent callback can still change the answer to the very event it is
  // given. The copy then stays fixed: a setter called during the delay affects later events only.
  const Answer answer = CurrentAnswer();
  if (answer.neverAnswer) {
    Note("event #" + seq + ": holding the connection without an answer");
    // Whatever the plugin still sends is dropped; its close (or Stop) ends the hold.
    char buf[4096];
    while (WaitReadable(conn.Fd(), stopFd_.get(), std::chrono::milliseconds(-1)) == 1) {
      // A zero timeout is enough, since WaitReadable has just reported the descriptor ready.
      auto got = conn.Read(buf, sizeof buf, std::chrono::milliseconds(0));
      if (!got || got.value == 0) break;
    }
    return;
  }
  // If Stop fires during the delay, the connection closes unanswered.
  if (answer.delay.count() > 0 && WaitStop(answer.delay)) return;
  if (Err err = WriteAnswer(conn, answer.status, ev.requestId, answer.body, answer.chunked)) {
    Note("event #" + seq + ": answer not written: " + ErrorText(err));
  }
}

void AgentSim::Record(ReceivedEvent& ev) {
  {
    std::lock_guard lock(eventsMu_);
    // Numbers start at 1 and grow even when keepEvents is off, so EventCount and WaitForEvents
    // work without stored events.
    ev.seq = ++eventCount_;
    if (opts_.keepEvents) events_.push_back(ev);
  }
  eventsCv_.notify_all();
  // Called without eventsMu_, so the callback may itself call Events or EventCount. Workers run in
  // parallel: callbacks can overlap and arrive out of seq order.
  if (opts_.onEvent) opts_.onEvent(ev);
}

void AgentSim::Note(const std::string& text) const {
  // Reached from both accept threads and the workers, so the callback must cope with concurrent
  // calls.
  if (opts_.onNote) opts_.onNote(text);
}

// ---------------------------------------------------------------------------
// Inspection and settings

std::vector<ReceivedEvent> AgentSim::Events() const {
  std::lock_guard lock(eventsMu_);
  return events_;
}

std::size_t AgentSim::EventCount() const {
  std::lock_guard lock(eventsMu_);
  return eventCount_;
}

bool AgentSim::WaitForEvents(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(eventsMu_);
  // n counts from the start of the simulator, not from this call: to wait for one more event, pass
  // the earlier EventCount plus one. False means the time ran out first.
  return eventsCv_.wait_for(lock, timeout, [&] { return eventCount_ >= n; });
}

std::size_t AgentSim::LoggerConnections() const {
  std::lock_guard lock(loggerMu_);
  return loggerAccepted_;
}

bool AgentSim::WaitForLoggerConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(loggerMu_);
  return loggerCv_.wait_for(lock, timeout, [&] { return loggerAccepted_ >= n; });
}

AgentSim::Answer AgentSim::CurrentAnswer() const {
  std::lock_guard lock(answerMu_);
  // All five fields are copied under one lock, so an answer never mixes values from before and
  // after a single setter call. The other options are read without this lock and so must not
  // change once the threads run.
  return Answer{opts_.status, opts_.delay, opts_.chunked, opts_.neverAnswer, opts_.body};
}

void AgentSim::SetStatus(int status) {
  std::lock_guard lock(answerMu_);
  opts_.status = status;
}

void AgentSim::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(answerMu_);
  opts_.delay = delay;
}

void AgentSim::SetChunked(bool chunked) {
  std::lock_guard lock(answerMu_);
  opts_.chunked = chunked;
}

void AgentSim::SetNeverAnswer(bool never) {
  std::lock_guard lock(answerMu_);
  // Turning this off does not release connections already held; those end when the plugin closes
  // or on Stop.
  opts_.neverAnswer = never;
}

void AgentSim::SetBody(std::string body) {
  std::lock_guard lock(answerMu_);
  opts_.body = std::move(body);
}

// ---------------------------------------------------------------------------
// Rendering

std::string FormatEvent(const ReceivedEvent& ev, std::size_t maxBodyLines) {
  auto orNone = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  std::string out =
      "--- event #" + std::to_string(ev.seq) + " at " + ev.received.RFC3339() + " ---\n";
  out += "target:         " + ev.target + "\n";
  out += "X-Request-Id:   " + orNone(ev.requestId) + "\n";
  out += "broker path:    " + orNone(ev.brokerPath) + "\n";
  out += "resource paths:";
  if (ev.resourcePaths.empty()) out += " -";
  for (const auto& p : ev.resourcePaths) out += " " + p;
  out += "\n";
  out += "persist:        " + orNone(ev.persist) + "\n";

  std::string body;
  if (ev.taskBody.empty()) {
    out += "task body:      -\n";
    return out;
  }
  // With exceptions off, bad JSON comes back as a discarded value, and the body is then shown as
  // it came.
  const auto parsed = nlohmann::json::parse(ev.taskBody, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    out += "task body (not JSON):\n";
    body = ev.taskBody;
  } else {
    out += "task body (JSON):\n";
    body = parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Zero means no limit. The loop moves pos just past the last line to keep.
  if (maxBodyLines > 0) {
    std::size_t lines = 0;
    std::size_t pos = 0;
    while (pos < body.size() && lines < maxBodyLines) {
      const auto nl = body.find('\n', pos);
      pos = nl == std::string::npos ? body.size() : nl + 1;
      ++lines;
    }
    if (pos < body.size()) {
      const std::string_view cut = std::string_view(body).substr(pos);
      // The last line has no newline of its own, hence the one added: of 10 lines with a limit of
      // 4, the cut part holds 5 newlines and is reported as 6 more lines.
      const auto rest = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n')) + 1;
      body.resize(pos);
      if (!body.empty() && body.back() != '\n') body += '\n';
      body += "... (" + std::to_string(rest) + " more lines)";
    }
  }
  out += body;
  if (out.back() != '\n') out += '\n';
  return out;
}

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Text(const nlohmann::json& j, const char* key) {
  // A missing key, a value that is not a string and a j that is not an object all give an empty
  // string.
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first few items joined, and how many more there were.
std::string Listed(const std::vector<std::string>& items, std::size_t shown = 4) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > shown) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

// Picks a one-line description by the first shape that fits: an error report, an empty body judged
// by its path, a cold start list, a process list, a service list, and last the body itself. The
// path tests ignore case.
std::string Gist(const ReceivedEvent& ev, const std::string& paths) {
  if (ev.brokerPath == "/errors") return "the plugin reports an error: " + ev.taskBody;
  const std::string lower = Lower(paths);
  if (ev.taskBody.empty()) {
    if (lower.find("software") != std::string::npos) return "installed packages changed";
    if (lower.find("disk") != std::string::npos) return "disks or partitions changed";
    return "(no body)";
  }
  const auto body = nlohmann::json::parse(ev.taskBody, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> items;
  if (body.is_array() && lower.find("coldstart") != std::string::npos) {
    for (const auto& e : body) {
      if (e.is_string()) items.push_back(e.get<std::string>());
      if (e.is_object()) items.push_back(Text(e, "root") + "\\" + Text(e, "key"));
    }
    return "cold start of " + std::to_string(items.size()) + ": " + Listed(items);
  }
  // The first element decides for the whole array. A name of cron, processID 42 and status running
  // reads "cron (pid 42) started"; statuses other than running and terminated appear as they came.
  if (body.is_array() && !body.empty() && body[0].is_object() && body[0].contains("processID")) {
    for (const auto& p : body) {
      const std::string status = Text(p, "status");
      const std::string what = status == "running"      ? "started"
                               : status == "terminated" ? "ended"
                                                        : status;
      items.push_back(Text(p, "name") + " (pid " + p.value("processID", nlohmann::json()).dump() +
                      ") " + what);
    }
    return Listed(items);
  }
  if (body.is_object() && body.contains("services") && body["services"].is_array()) {
    for (const auto& sv : body["services"]) {
      std::string state = Text(sv, "serviceStatus");
      if (state == "DELETE") state = "removed";
      if (sv.value("isNewService", false)) state = "new, " + state;
      items.push_back("service " + Text(sv, "serviceName") + " " + state);
    }
    return Listed(items);
  }
  return body.is_discarded() ? ev.taskBody
                             : body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string SummarizeEvent(const ReceivedEvent& ev) {
  std::string paths;
  for (const auto& p : ev.resourcePaths) paths += (paths.empty() ? "" : ",") + p;
  if (paths.empty()) paths = ev.target;
  // The time of day is all a person watching needs; the date is in --full.
  std::string when = ev.received.RFC3339().substr(11, 8);  // UTC, after the date's "T"
  // The fraction comes without its trailing zeros, or not at all on a whole second.
  std::string fraction = ev.received.RFC3339().substr(19);
  // The fraction is brought to exactly three digits: ".12Z" becomes ".120", a bare "Z" becomes
  // ".000", and longer fractions are cut, not rounded.
  if (!fraction.empty() && fraction.back() == 'Z') fraction.pop_back();
  if (fraction.empty()) fraction = ".";
  fraction.resize(4, '0');
  when += fraction;
  std::string gist = Gist(ev, paths);
  // Bodies and error texts may span lines; the summary has to stay on one.
  std::replace(gist.begin(), gist.end(), '\n', ' ');
  constexpr std::size_t kWidth = 160;
  if (gist.size() > kWidth) gist = gist.substr(0, kWidth - 3) + "...";
  char head[96];
  // snprintf cuts the head at 95 characters, so a long path list is shortened and cannot overrun
  // the buffer.
  std::snprintf(head, sizeof head, "%-12s #%-4zu %-24s ", when.c_str(), ev.seq, paths.c_str());
  return head + gist + "\n";
}

// ---------------------------------------------------------------------------
// Control requests

Result<ControlReply> SendControl(const std::string& agentToPluginSocket, const std::string& path,
                                 const std::string& body, std::chrono::milliseconds timeout) {
  auto conn = pipes::DialPipe(agentToPluginSocket, timeout);
  if (!conn) return conn.err;

  protocol::HTTPRequest req;
  req.Method = "POST";
  req.Target = path;
  req.Host = "";
  req.Headers.SetKeyValue(protocol::kHeaderUserAgent, "zendrels-agent-sim");
  req.Body = body;
  if (Err err = conn.value->WriteAll(protocol::SerializeRequest(req))) return err;

  // The plugin closes after its answer, which carries no length: read to the end first.
  ControlReply reply;
  protocol::ConnStream in(*conn.value, timeout);
  char buf[4096];
  for (;;) {
    auto got = in.Read(buf, sizeof buf);
    if (!got) return got.err;
    if (got.value == 0) break;
    // The bytes are kept apart from the parsed response, so a caller can show the answer exactly
    // as the plugin sent it. A read error returns at once and drops what had arrived.
    reply.raw.append(buf, got.value);
  }
  // Reported separately, so that a plugin that just hangs up is not mistaken for one that sent a
  // malformed answer.
  if (reply.raw.empty())
    return Err(MakeError("the plugin closed the connection without an answer"));
  protocol::MemoryStream whole(reply.raw);
  auto resp = protocol::ReadResponse(whole);
  if (!resp) return resp.err;
  reply.response = std::move(resp.value);
  return reply;
}

}  // namespace zendrels::agentsim
