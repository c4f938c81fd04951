#include "common/base/exception.h"

#include <backtrace.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/unique_fd.h"

namespace zendrels {
namespace {

constexpr std::size_t kMaxFrames = 32;
// Frames captured beyond kMaxFrames to cover our own frames before the caller's.
constexpr std::size_t kSpareFrames = 8;

// Return addresses, innermost first. Names are looked up only when rendered, since
// most errors are never printed with their stack.
struct stack {
  std::vector<const void*> pcs;
};

// Captures the stack from the frame whose return address is `first` (the caller of
// our entry point), then drops `skip` more. Should `first` not show up, the `own`
// frames of ours between callers and that caller are counted off instead.
[[gnu::noinline]] stack callers(const void* first, std::size_t skip, std::size_t own) {
  boost::stacktrace::stacktrace trace(0, kMaxFrames + kSpareFrames + skip);
  std::vector<const void*> all;
  all.reserve(trace.size());
  for (const auto& f : trace) all.push_back(f.address());
  std::size_t begin = 1 + own;  // 1: callers itself
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == first) {
      begin = i;
      break;
    }
  }
  begin = std::min(all.size(), begin + skip);
  std::size_t end = std::min(all.size(), begin + kMaxFrames);
  stack s;
  s.pcs.assign(all.begin() + static_cast<std::ptrdiff_t>(begin),
               all.begin() + static_cast<std::ptrdiff_t>(end));
  return s;
}

void IgnoreError(void*, const char*, int) {}

struct frameInfo {
  std::string function;
  std::string file;
  int line = 0;
  int reports = 0;  // debug-info entries for the address: more than one when inlined
  bool found = false;
};

int PcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<frameInfo*>(data);
  if (function == nullptr) return 0;
  // Inlined calls are reported innermost first; the innermost is the code that ran.
  if (info->reports++ == 0) {
    info->function = function;
    info->file = file != nullptr ? file : "";
    info->line = line;
    info->found = true;
  }
  return 0;
}

void SymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

frameInfo Resolve(backtrace_state* state, const void* pc) {
  frameInfo info;
  if (state == nullptr || pc == nullptr) return info;
  // A return address points after the call; one byte back lies within the call's line.
  auto addr = reinterpret_cast<std::uintptr_t>(pc) - 1;
  backtrace_pcinfo(state, addr, PcInfo, IgnoreError, &info);
  // Debug info often names a member function without its class; the symbol table has
  // the full name of the function that holds the address, which is the one that ran
  // unless the code there was inlined.
  if (info.reports <= 1) {
    std::string symbol;
    backtrace_syminfo(state, addr, SymInfo, IgnoreError, &symbol);
    if (!symbol.empty()) {
      info.function = std::move(symbol);
      info.found = true;
    }
  }
  if (info.found) info.function = boost::core::demangle(info.function.c_str());
  return info;
}

// Frames are resolved in a short-lived child process. libbacktrace reads the binary's
// whole debug information into tables it can never free (tens of megabytes for a build
// with debug info); in the child they go away with it, and the process that answers
// errors keeps its size. Resolved frames are cached, a bounded number, so a stack seen
// before costs nothing.
constexpr std::size_t kCachedFrames = 4096;
constexpr auto kResolveTimeout = std::chrono::seconds(20);

std::mutex resolve_mu;  // one helper at a time: each may grow to the size of the tables
std::unordered_map<const void*, frameInfo>& Cache() {
  static auto* cache = new std::unordered_map<const void*, frameInfo>();  // outlives exit
  return *cache;
}

void PutText(std::string& out, const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += text;
}

bool GetText(std::string_view& in, std::string& text) {
  std::uint32_t n = 0;
  if (in.size() < sizeof n) return false;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return false;
  text.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

[[noreturn]] void ResolveInChild(const std::vector<const void*>& pcs, int out) {
  // Only the pipe stays open: the child must not hold the parent's connections.
  // closefrom, not close_range: kernels before 5.9 lack the call, and the C library then
  // walks /proc/self/fd instead. Below the pipe there are few descriptors to try.
  for (int fd = 3; fd < out; ++fd) ::close(fd);
  ::closefrom(out + 1);
  backtrace_state* state = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
  std::string msg;
  for (const void* pc : pcs) {
    const frameInfo f = Resolve(state, pc);
    msg += f.found ? '1' : '0';
    msg.append(reinterpret_cast<const char*>(&f.line), sizeof f.line);
    PutText(msg, f.function);
    PutText(msg, f.file);
  }
  std::string_view rest = msg;
  while (!rest.empty()) {
    const ssize_t n = ::write(out, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(0);
}

// Resolves pcs in a helper process; an empty result when that failed.
std::vector<frameInfo> ResolveInHelper(const std::vector<const void*>& pcs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd in(fds[0]);
  UniqueFd out(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) ResolveInChild(pcs, out.get());
  out.reset();

  std::string msg;
  const auto deadline = std::chrono::steady_clock::now() + kResolveTimeout;
  bool complete = false;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{in.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    msg.append(buf, static_cast<std::size_t>(n));
  }
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  std::vector<frameInfo> frames;
  std::string_view rest = msg;
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    frameInfo f;
    if (rest.size() < 1 + sizeof f.line) return {};
    f.found = rest[0] == '1';
    std::memcpy(&f.line, rest.data() + 1, sizeof f.line);
    rest.remove_prefix(1 + sizeof f.line);
    if (!GetText(rest, f.function) || !GetText(rest, f.file)) return {};
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<frameInfo> ResolveAll(const std::vector<const void*>& pcs) {
  std::lock_guard lock(resolve_mu);
  auto& cache = Cache();
  std::vector<const void*> missing;
  for (const void* pc : pcs) {
    if (pc != nullptr && !cache.contains(pc) &&
        std::find(missing.begin(), missing.end(), pc) == missing.end()) {
      missing.push_back(pc);
    }
  }
  if (!missing.empty()) {
    auto resolved = ResolveInHelper(missing);
    if (cache.size() + resolved.size() > kCachedFrames) cache.clear();
    for (std::size_t i = 0; i < resolved.size(); ++i) cache[missing[i]] = std::move(resolved[i]);
  }
  std::vector<frameInfo> out;
  out.reserve(pcs.size());
  for (const void* pc : pcs) {
    auto it = cache.find(pc);
    out.push_back(it != cache.end() ? it->second : frameInfo{});
  }
  return out;
}

void formatFrame(std::string& out, const frameInfo& f) {
  if (!f.found) {
    out += "\t\tunknown:0\n";
    return;
  }
  out += "\t\t";
  out += f.function;
  out += "\n\t";
  out += f.file.empty() ? "unknown" : f.file;
  out += ':';
  out += std::to_string(f.line);
  out += '\n';
}

void formatStack(std::string& out, const std::vector<const void*>& pcs) {
  for (const frameInfo& f : ResolveAll(pcs)) formatFrame(out, f);
}

class exceptionImpl final : public Exception, public FormattedError {
 public:
  exceptionImpl(std::string errorCode, Err inner, stack callers,
                std::optional<std::map<std::string, std::string>> data)
      : errorCode_(std::move(errorCode)),
        inner_(std::move(inner)),
        callers_(std::move(callers)),
        data_(std::move(data)) {}

  std::string Error() const override { return errorCode_; }
  const std::optional<std::map<std::string, std::string>>& GetData() const override {
    return data_;
  }
  std::string GetErrorCode() const override { return errorCode_; }
  Err GetInnerError() const override { return inner_; }

  void Format(std::string& out, const FormatSpec& spec) const override {
    if (spec.verb == 's') {
      out += errorCode_;
      out += '\n';
      return;
    }
    if (spec.verb != 'v') return;
    FormatSpec same;
    same.verb = 'v';
    same.plus = spec.plus;
    out += errorCode_;
    out += '\n';
    if (data_ && !data_->empty()) {
      out += "\tdata-";
      FormatValue(out, *data_, same);
      out += '\n';
    }
    const std::size_t frames =
        spec.plus ? callers_.pcs.size() : std::min<std::size_t>(1, callers_.pcs.size());
    formatStack(
        out, std::vector<const void*>(callers_.pcs.begin(),
                                      callers_.pcs.begin() + static_cast<std::ptrdiff_t>(frames)));
    if (inner_) {
      FormatError(out, *inner_, same);
      out += '\n';
    }
  }

 private:
  std::string errorCode_;
  Err inner_;
  stack callers_;
  std::optional<std::map<std::string, std::string>> data_;
};

[[gnu::noinline]] std::shared_ptr<const exceptionImpl> newException(
    std::string code, Err inner, std::optional<std::map<std::string, std::string>> data,
    const void* first) {
  stack s = callers(first, 0, 2);
  return std::make_shared<const exceptionImpl>(std::move(code), std::move(inner), std::move(s),
                                               std::move(data));
}

}  // namespace

namespace exception {

[[gnu::noinline]] std::shared_ptr<const Exception> New(std::string code, Err inner) {
  return newException(std::move(code), std::move(inner), std::nullopt, __builtin_return_address(0));
}

[[gnu::noinline]] std::string CurrentStack(int skip) {
  stack s = callers(__builtin_return_address(0), skip > 0 ? static_cast<std::size_t>(skip) : 0, 1);
  std::string out;
  formatStack(out, s.pcs);
  return out;
}

}  // namespace exception
}  // namespace zendrels
