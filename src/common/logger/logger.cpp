/*
 * Keeps a registry of named loggers and turns log calls into written lines. Create, Update and
 * GetViaName find or build a logger under the registry lock, and reconfigure resolves its defaults
 * and picks a rotating file, a standard stream or a discarding writer. A log call lands in Output,
 * which formats the message in per-thread buffers, then takes the logger's mutex and passes header
 * and message to the writer in one Write. Lines that could not be written go to a process-wide
 * counter that reports them at intervals. Locks nest in one order: registry, then logger, then
 * lost-line report.
 */
#include "common/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/base/identity.h"
#include "common/base/throttle.h"
#include "common/logger/rotating_writer.h"

namespace zendrels {

namespace {

// Returns a view into v, so the text behind v must outlive the result. The length check leaves a
// lone quote alone, since that one character is both front and back.
std::string_view Unquoted(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// The stored value carries its quotes, so a level whose value is "WARN" with quotes is formatted
// as plain WARN, laid out according to spec.
void Formatter<logger::LogLevel>::Format(std::string& out, const logger::LogLevel& v,
                                         const FormatSpec& spec) {
  fmt_detail::AppendText(out, Unquoted(v.value), spec);
}

void Formatter<logger::Destination>::Format(std::string& out, const logger::Destination& v,
                                            const FormatSpec& spec) {
  fmt_detail::AppendText(out, Unquoted(v.value), spec);
}

}  // namespace zendrels

namespace zendrels::logger {

namespace {

constexpr std::int64_t kBytesPerMB = 1048576;
constexpr const char* kDiscardLoggerName = "Discard-Logger";

// The raw token trimmed and upper-cased, ready to compare with the quoted words.
std::string NormalizeToken(std::string_view raw) {
  // isspace and toupper are undefined for negative values other than EOF, so bytes above 0x7F must
  // go through unsigned char first.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
  std::string s(raw);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The range mirrors the orders 1 to 4 that DestinationFile to DestinationDiscard hand out. A new
// destination has to be added here too, or reconfigure turns it into FILE, and also to the switch
// in MakeOutput and the list in ParseDestination.
bool IsKnownDestination(const Destination& d) {
  return d.order >= 1 && d.order <= 4;
}

// ---------------------------------------------------------------------------------------
// Output

// Makes a plain writer closable without closing it: the process's standard streams and
// writers handed in by callers outlive the logger's use of them.
class nopCloser final : public WriteCloser {
 public:
  explicit nopCloser(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  Err Write(std::string_view data) override { return w_->Write(data); }
  // Leaves w_ open, so a holder of this object can still write through it after Close.
  Err Close() override { return nullptr; }

 private:
  std::shared_ptr<Writer> w_;
};

std::shared_ptr<WriteCloser> NopCloser(std::shared_ptr<Writer> w) {
  return std::make_shared<nopCloser>(std::move(w));
}

// Orders 2 and 3 map to file descriptors 1 and 2. Order 1, and anything else the switch does not
// name, ends up as a rotating file.
std::shared_ptr<WriteCloser> MakeOutput(const Config& c) {
  switch (c.Destination.order) {
    case 2:
      return NopCloser(MakeFdWriter(1));
    case 3:
      return NopCloser(MakeFdWriter(2));
    case 4:
      return NopCloser(MakeDiscardWriter());
    default:
      break;
  }
  RotatingOptions o;
  o.filename = c.fileName();
  const std::int64_t mb = c.maxSize();
  // The size is configured in units of 1048576 bytes, so the default 20 becomes 20971520.
  // Comparing against max / kBytesPerMB before multiplying keeps a huge setting from overflowing
  // int64; it saturates at the maximum instead.
  o.max_bytes = mb > std::numeric_limits<std::int64_t>::max() / kBytesPerMB
                    ? std::numeric_limits<std::int64_t>::max()
                    : mb * kBytesPerMB;
  // maxBackups() returns at least 1, so a limit of 0 reaches the writer exactly when KeepBackups
  // is set.
  o.max_backups = c.KeepBackups ? 0 : c.maxBackups();
  o.max_age_days = c.maxAge();
  o.compress = true;
  return std::make_shared<RotatingWriter>(std::move(o));
}

// Digits of a non-negative value, left-padded with zeros to width (no padding for a
// width of 1 or less), built in a scratch and appended in one piece.
void itoa(std::string& buf, long long i, int width) {
  if (i < 0) i = 0;
  // Room for 20 characters: a long long has at most 19 digits, so the bound matters for width,
  // which must not exceed 20.
  char b[20];
  int bp = static_cast<int>(sizeof b) - 1;
  // Fills from the right and leaves the leading digit to the line after the loop, so 0 still
  // prints one digit. With i = 7 and width = 3 the loop stores '7' and then '0', the last line
  // stores another '0', and the result is "007".
  while (i >= 10 || width > 1) {
    --width;
    const long long q = i / 10;
    b[bp--] = static_cast<char>('0' + (i - q * 10));
    i = q;
  }
  b[bp] = static_cast<char>('0' + i);
  buf.append(b + bp, sizeof b - static_cast<std::size_t>(bp));
}

// Exactly `width` digits of v, zero-padded, at p; returns the end.
char* putDigits(char* p, unsigned v, int width) {
  // Works from the last digit back. A value too long for width loses its leading digits, so 12345
  // in width 4 gives "2345"; callers pass values that fit.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// "YYYY/MM/DD HH:MM:SS.uuuuuu " in UTC. The fixed-width stamp is put together in a
// scratch first: one append is markedly cheaper than fourteen.
void formatTime(std::string& buf, std::chrono::system_clock::time_point t) {
  namespace chr = std::chrono;
  // floor rounds towards the past even before 1970, where a plain cast would round towards zero.
  // Half a second before the epoch gives secs = -1 and a remainder of +0.5 s, so the microseconds
  // are never negative.
  const auto secs = chr::floor<chr::seconds>(t);
  const auto day = chr::floor<chr::days>(secs);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{secs - day};
  // Cuts rather than rounds: 999999999 ns gives 999999, which still fits the six digits.
  const auto micros = chr::duration_cast<chr::nanoseconds>(t - secs).count() / 1000;
  const int year = static_cast<int>(ymd.year());
  char b[32];
  // A four-digit year makes a stamp of 27 characters including the trailing space, so b has room.
  // Years below zero are shown as 0000 because putDigits takes an unsigned value.
  char* p = putDigits(b, static_cast<unsigned>(year < 0 ? 0 : year), 4);
  *p++ = '/';
  p = putDigits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '/';
  p = putDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = ' ';
  p = putDigits(p, static_cast<unsigned>(hms.hours().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.minutes().count()), 2);
  *p++ = ':';
  p = putDigits(p, static_cast<unsigned>(hms.seconds().count()), 2);
  *p++ = '.';
  p = putDigits(p, static_cast<unsigned>(micros), 6);
  *p++ = ' ';
  buf.append(b, static_cast<std::size_t>(p - b));
}

// "file.cpp:123:" from the call site; "????:0:" when the caller gave no position.
void formatFileName(std::string& buf, const std::source_location& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  long long line = loc.line();
  if (file.empty()) {
    file = "????";
    line = 0;
  } else {
    // Keeps just the last path component: "src/common/x.cpp" becomes "x.cpp". A path whose only
    // slash is its first character is left whole.
    const auto slash = file.rfind('/');
    if (slash != std::string_view::npos && slash > 0) file.remove_prefix(slash + 1);
  }
  buf += file;
  buf += ':';
  itoa(buf, line, -1);
  buf += ':';
}

// A line shows the level's six-character name, padding included.
std::string_view LineLabel(int order) {
  switch (order) {
    case Log::kFatal:
      return LevelFatal().name;
    case Log::kError:
      return LevelError().name;
    case Log::kWarn:
      return LevelWarn().name;
    case Log::kDebug:
      return LevelDebug().name;
    case Log::kTrace:
      return LevelTrace().name;
    // Orders without a case of their own, LevelOff's 0 among them, are labelled INFO.
    default:
      return LevelInfo().name;
  }
}

// Per-thread line buffers, so that a written line costs no allocation once warm. A log
// call made while formatting an argument of another gets buffers of its own.
struct Scratch {
  std::string fmt, msg, line;
  bool busy = false;
};

// Lends the thread's Scratch for the length of one log call and marks it busy until the destructor
// runs. It must stay a local of the thread that made it, and it is not copyable because s_ may
// point into its own own_.
class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch tls;
    // A busy buffer means an outer log call on this thread is still using it. Clearing it here
    // would wipe that call's half-built message, so the nested call works in own_ instead.
    if (tls.busy) {
      own_.emplace();
      s_ = &*own_;
    } else {
      s_ = &tls;
    }
    s_->busy = true;
    // clear keeps the capacity, which is what makes later lines free of allocation.
    s_->fmt.clear();
    s_->msg.clear();
    s_->line.clear();
  }
  ~ScratchLease() {
    s_->busy = false;
    constexpr std::size_t kKeep = 64 * 1024;  // one huge line must not pin its memory
    for (std::string* b : {&s_->fmt, &s_->msg, &s_->line}) {
      // Swapping with an empty string gives the memory back, which clear would not do.
      if (b->capacity() > kKeep) std::string().swap(*b);
    }
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  Scratch& operator*() { return *s_; }

 private:
  Scratch* s_ = nullptr;
  std::optional<Scratch> own_;
};

constexpr auto kLostLineReportEvery = std::chrono::seconds(1);

// What the loggers could not write, told on standard error at most once a second: the
// file is where a person looks, and it is the file that fails. Never throws.
class LostLineReport {
 public:
  static LostLineReport& Instance() {
    static LostLineReport* r = new LostLineReport;  // used until the very end
    return *r;
  }

  void Lost(const Err& why) noexcept {
    // Counted before the lock and outside the try, so the total stays right even if building the
    // report throws.
    total_.fetch_add(1, std::memory_order_relaxed);
    try {
      std::lock_guard lk(mu_);
      lost_.Add();
      // Without a reason the earlier text stays, so a report may quote the error of a previous
      // loss.
      if (why) last_ = why->Error();
      reportLocked(false);
    } catch (...) {
      // Out of memory for the text: the count is still kept.
    }
  }

  // A held count goes out with the next line written once its second has passed.
  void Written() noexcept {
    // Runs after every successful write, so the usual case of nothing pending costs one atomic
    // load and no lock.
    if (pending_relaxed_.load(std::memory_order_relaxed) == 0) return;
    try {
      std::lock_guard lk(mu_);
      reportLocked(false);
    } catch (...) {
    }
  }

  void Set(std::shared_ptr<Writer> sink,
           std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
    now_ = std::move(now);
    // A fresh Throttle drops losses not yet reported. total_ is left alone, so Total() keeps
    // counting across the change.
    lost_ = Throttle(kLostLineReportEvery);
    pending_relaxed_.store(0, std::memory_order_relaxed);
  }

  std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  // Caller holds mu_.
  void reportLocked(bool force) {
    // Refreshes the lock-free copy first. If Take yields nothing below, the copy stays above zero
    // and the next Written() tries again.
    pending_relaxed_.store(lost_.Pending(), std::memory_order_relaxed);
    if (lost_.Pending() == 0) return;
    const auto n = lost_.Take(now_ ? now_() : std::chrono::steady_clock::now(), force);
    if (n == 0) return;
    std::string text = "zendrels logger: " + std::to_string(n) +
                       " line(s) could not be written since the last report (" +
                       (last_.empty() ? std::string("unknown error") : last_) + ")\n";
    pending_relaxed_.store(0, std::memory_order_relaxed);
    if (sink_) {
      // Runs with mu_ held, and also under a logger's mutex when that logger's writer returned an
      // error. The sink must therefore not log through that logger or call back into Lost or Set,
      // since neither mutex is recursive.
      sink_->Write(text);
    } else {
      [[maybe_unused]] auto rc = ::write(2, text.data(), text.size());
    }
  }

  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> pending_relaxed_{0};  // lost_.Pending(), readable without the lock
  std::mutex mu_;
  Throttle lost_{kLostLineReportEvery};  // lines lost since the last report
  std::string last_;
  std::shared_ptr<Writer> sink_;
  std::function<std::chrono::steady_clock::time_point()> now_;
};

class loggerImpl final : public Log {
 public:
  explicit loggerImpl(std::string host_name) : hostName(std::move(host_name)) {}

  // The returned pointer keeps the writer alive but not open: a later SetWriter or reconfigure
  // closes it while the caller still holds it.
  std::shared_ptr<WriteCloser> GetWriter() override {
    std::lock_guard lk(mutex);
    return writer;
  }

  ::zendrels::logger::LogLevel LogLevel() const override {
    std::lock_guard lk(mutex);
    return config.logLevel();
  }

  // The given writer is wrapped so that the logger never closes it; null means discard. It stays
  // in place until the next SetWriter or reconfigure, and the latter goes back to the configured
  // destination.
  void SetWriter(std::shared_ptr<Writer> w) override {
    if (!w) w = MakeDiscardWriter();
    auto next = NopCloser(std::move(w));
    std::lock_guard lk(mutex);
    // Output writes under the same mutex, so no line can be halfway into the old writer when it is
    // closed.
    if (writer) writer->Close();
    writer = std::move(next);
  }

  // Takes c as the logger's configuration and opens its output.
  void reconfigure(Config c) {
    if (!IsKnownDestination(c.Destination)) c.Destination = DestinationFile();
    // The service name and threshold are read out before c is moved into config below; afterwards
    // c no longer holds them.
    std::string service = c.serviceName();
    const int threshold = c.logLevel().order;
    std::lock_guard lk(mutex);
    config = std::move(c);
    serviceName = std::move(service);
    threshold_.store(threshold, std::memory_order_relaxed);
    setOutputLocked();
  }

 protected:
  // Ignores the depth argument, because file and line come from the source_location in f. It needs
  // a writer to be set, which NewLogger guarantees by calling reconfigure before handing the
  // logger out.
  void Output(int order, std::string_view tag, int /*depth*/, std::string_view category,
              const FmtLoc& f, std::span<const FormatArg> args) override {
    try {
      // Taken before the mutex, so it marks the time of the call. Lines from different threads can
      // therefore appear with stamps slightly out of order.
      const auto now = std::chrono::system_clock::now();
      ScratchLease lease;
      Scratch& s = *lease;
      // The message is filled before the mutex is taken: argument formatting may be slow
      // and may itself log.
      if (order <= kError) {
        // Orders up to kError get the category in front of their format: "E17" and "open %s"
        // become "E17 open %s" before the arguments are filled in. Other levels do not show the
        // category.
        s.fmt.append(category);
        s.fmt += ' ';
        s.fmt.append(f.fmt);
        AppendFormat(s.msg, s.fmt, args);
      } else {
        AppendFormat(s.msg, f.fmt, args);
      }
      // Ends every line with a newline without doubling one the caller wrote. The empty check must
      // come first, as back() on an empty string is undefined.
      if (s.msg.empty() || s.msg.back() != '\n') s.msg += '\n';

      std::lock_guard lk(mutex);
      // The header is built under the mutex because it reads serviceName, which reconfigure may
      // replace at any time.
      formatHeader(s.line, now, tag, f.loc, LineLabel(order));
      s.line += s.msg;
      if (Err err = writer->Write(s.line)) {
        LostLineReport::Instance().Lost(err);
      } else {
        LostLineReport::Instance().Written();
      }
    } catch (...) {
      // A log call never fails its caller; the line is lost, and counted.
      LostLineReport::Instance().Lost(nullptr);
    }
  }

 private:
  // Caller holds mutex.
  void formatHeader(std::string& buf, std::chrono::system_clock::time_point t, std::string_view tag,
                    const std::source_location& loc, std::string_view level_name) const {
    // Gives, for example, "2024/01/02 03:04:05.000006 host service tag x.cpp:42: WARN   ", where
    // the padded level name keeps messages after equal prefixes aligned.
    formatTime(buf, t);
    buf += hostName;
    buf += ' ';
    buf += serviceName;
    buf += ' ';
    buf += tag;
    buf += ' ';
    formatFileName(buf, loc);
    buf += ' ';
    buf += level_name;
    buf += ' ';
  }

  // Caller holds mutex. A failure to close the replaced output is of no consequence.
  void setOutputLocked() {
    // The old output is closed before its successor is made, so an update that keeps the file name
    // does not have two open writers on one file.
    if (writer) writer->Close();
    writer = MakeOutput(config);
  }

  std::shared_ptr<WriteCloser> writer;
  Config config;
  const std::string hostName;
  std::string serviceName;  // config.serviceName(), kept ready for the header
  mutable std::mutex mutex;
};

// ---------------------------------------------------------------------------------------
// Registry

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<loggerImpl>, std::less<>> loggers;
};

std::shared_ptr<loggerImpl> NewLogger(Config c) {
  // The filler default is resolved here because the host name is derived from it once. hostName is
  // const, so a later Update does not change the host shown in the header.
  c.Filler = c.filler();
  auto l = std::make_shared<loggerImpl>(Hostname(c.Filler));
  l->reconfigure(std::move(c));
  return l;
}

Registry& TheRegistry() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get one registry.
  // The discard logger is inserted before anyone can see the map, which is why no lock is taken
  // here.
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: loggers serve until the very end
    Config c;
    c.Name = kDiscardLoggerName;
    c.Destination = DestinationDiscard();
    // Copied out first, because the move into NewLogger and the use of the key sit in the same
    // call.
    std::string key = c.Name;
    reg->loggers.emplace(std::move(key), NewLogger(std::move(c)));
    return reg;
  }();
  return *r;
}

// Caller holds the registry lock.
Result<LogPtr> CreateLocked(Registry& reg, Config c) {
  // The key is the resolved name, so an empty Name and the process name spelled out mean the same
  // logger. It is taken before c is moved from.
  std::string key = c.name();
  if (auto it = reg.loggers.find(key); it != reg.loggers.end()) {
    // A duplicate returns the existing logger together with an error, so a caller can carry on
    // with it. The settings in c are not applied; Update does that.
    return {it->second,
            Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", key, c.fileName())};
  }
  auto l = NewLogger(std::move(c));
  reg.loggers.emplace(std::move(key), l);
  return LogPtr(l);
}

}  // namespace

// -----------------------------------------------------------------------------------------
// Levels and destinations

const LogLevel& LevelOff() {
  // Each level is a function-local static, built on first use and thus ready for static
  // initialisers elsewhere. The name is padded to six characters for aligned lines, and the value
  // keeps its quotes for ParseLogLevel to compare.
  static const LogLevel l{0, "OFF   ", "\"OFF\""};
  return l;
}
const LogLevel& LevelFatal() {
  static const LogLevel l{Log::kFatal, "FATAL ", "\"FATAL\""};
  return l;
}
const LogLevel& LevelError() {
  static const LogLevel l{Log::kError, "ERROR ", "\"ERROR\""};
  return l;
}
const LogLevel& LevelWarn() {
  static const LogLevel l{Log::kWarn, "WARN  ", "\"WARN\""};
  return l;
}
const LogLevel& LevelInfo() {
  static const LogLevel l{Log::kInfo, "INFO  ", "\"INFO\""};
  return l;
}
const LogLevel& LevelDebug() {
  static const LogLevel l{Log::kDebug, "DEBUG ", "\"DEBUG\""};
  return l;
}
const LogLevel& LevelTrace() {
  static const LogLevel l{Log::kTrace, "TRACE ", "\"TRACE\""};
  return l;
}

// Expects the token with its quotes, in any letter case: "warn" in quotes matches WARN, while the
// bare word matches nothing. Space is trimmed outside the quotes but not inside. Unmatched input
// gives INFO rather than an error.
LogLevel ParseLogLevel(std::string_view raw_token) {
  const std::string token = NormalizeToken(raw_token);
  for (const LogLevel* l : {&LevelOff(), &LevelFatal(), &LevelError(), &LevelWarn(), &LevelInfo(),
                            &LevelDebug(), &LevelTrace()}) {
    if (token == l->value) return *l;
  }
  return LevelInfo();
}

const Destination& DestinationFile() {
  static const Destination d{1, "\"FILE\""};
  return d;
}
const Destination& DestinationStdout() {
  static const Destination d{2, "\"STDOUT\""};
  return d;
}
const Destination& DestinationStderr() {
  static const Destination d{3, "\"STDERR\""};
  return d;
}
const Destination& DestinationDiscard() {
  static const Destination d{4, "\"DISCARD\""};
  return d;
}

// Follows the same matching rules as ParseLogLevel, with FILE as the result for unmatched input.
Destination ParseDestination(std::string_view raw_token) {
  const std::string token = NormalizeToken(raw_token);
  for (const Destination* d :
       {&DestinationFile(), &DestinationStdout(), &DestinationStderr(), &DestinationDiscard()}) {
    if (token == d->value) return *d;
  }
  return DestinationFile();
}

// -----------------------------------------------------------------------------------------
// Config defaults

std::string Config::name() const {
  return Name.empty() ? ProcessName() : Name;
}

// For process "agent", directory "/opt/app" and name "my log" the result is
// "/opt/app/agent-mylog.log"; when the name equals the process it is "/opt/app/agent.log". Only
// spaces are removed from the name, so a slash in it becomes part of the path.
std::string DefaultFileName(const std::string& process, const std::string& dir,
                            const std::string& name) {
  std::string base = process;
  if (name != process) {
    base += '-';
    std::copy_if(name.begin(), name.end(), std::back_inserter(base),
                 [](char c) { return c != ' '; });
  }
  base += ".log";
  // An empty or "." directory yields a bare file name, relative to the working directory.
  if (dir.empty() || dir == ".") return base;
  return dir.back() == '/' ? dir + base : dir + "/" + base;
}

std::string Config::fileName() const {
  if (!FileName.empty()) return FileName;
  return DefaultFileName(ProcessName(), InvocationPath(), name());
}

// Zero and negative values count as unset here, as they do in maxAge and maxBackups, so none of
// these limits can be switched off with 0.
std::int64_t Config::maxSize() const {
  return MaxSize < 1 ? 20 : MaxSize;
}
std::int64_t Config::maxAge() const {
  return MaxAge < 1 ? 30 : MaxAge;
}
std::int64_t Config::maxBackups() const {
  return MaxBackups < 1 ? 5 : MaxBackups;
}
std::string Config::serviceName() const {
  return ServiceName.empty() ? ProcessName() : ServiceName;
}
std::string Config::filler() const {
  return Filler.empty() ? "-" : Filler;
}
LogLevel Config::logLevel() const {
  // An empty name marks an unset level. The order cannot serve for that, since 0 is the valid
  // order of LevelOff, and OFF must not turn into INFO.
  return LogLevel.name.empty() ? LevelInfo() : LogLevel;
}
int Config::calldepth() const {
  return CallDepth < 1 ? 4 : CallDepth;
}

// -----------------------------------------------------------------------------------------
// Registry operations

Result<LogPtr> Create(const Config& config) {
  try {
    Registry& reg = TheRegistry();
    std::lock_guard lk(reg.mu);
    return CreateLocked(reg, config);
  } catch (const std::exception& e) {
    return MakeError(e.what());
  }
}

// Changes an existing logger in place, so everyone already holding its LogPtr gets the new
// settings; an unknown name is created instead. The registry lock is held throughout, so two
// updates of one name cannot interleave.
Result<LogPtr> Update(const Config& config) {
  try {
    Registry& reg = TheRegistry();
    std::lock_guard lk(reg.mu);
    if (auto it = reg.loggers.find(config.name()); it != reg.loggers.end()) {
      it->second->reconfigure(config);
      return LogPtr(it->second);
    }
    return CreateLocked(reg, config);
  } catch (const std::exception& e) {
    return MakeError(e.what());
  }
}

// Unlike Create and Update this lets exceptions out: an unknown name other than the process's own
// throws std::logic_error. An empty name stands for the process name.
LogPtr GetViaName(const std::string& name) {
  const std::string& key = name.empty() ? ProcessName() : name;
  Registry& reg = TheRegistry();
  std::lock_guard lk(reg.mu);
  if (auto it = reg.loggers.find(key); it != reg.loggers.end()) return it->second;
  // The process's own logger is made on demand with default settings. The lookup above ran under
  // the same lock, so no other thread can have added it in between.
  if (key == ProcessName()) return CreateLocked(reg, Config{}).value;
  throw std::logic_error(Sprintf("logger with Name: %s does not exist", key));
}

LogPtr Get() {
  return GetViaName(ProcessName());
}

// A null sink sends reports to file descriptor 2, and a null now uses the steady clock.
void SetLostLineReport(std::shared_ptr<Writer> sink,
                       std::function<std::chrono::steady_clock::time_point()> now) {
  LostLineReport::Instance().Set(std::move(sink), std::move(now));
}

// Counts losses of all loggers since the process started; reporting does not reset it.
std::uint64_t LostLines() {
  return LostLineReport::Instance().Total();
}

}  // namespace zendrels::logger
