#include "common/base/exception.h"

#include <backtrace.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/io.h"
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

struct FrameInfo {
  std::string function;
  std::string file;
  int line = 0;
  int reports = 0;  // debug-info entries for the address: more than one when inlined
  bool found = false;
};

int PcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<FrameInfo*>(data);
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

FrameInfo Resolve(backtrace_state* state, const void* pc) {
  FrameInfo info;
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

// Frames are resolved by a helper: this very program, started afresh with a hidden first
// argument. libbacktrace reads the binary's whole debug information into tables it can
// never free (tens of megabytes for a build with debug info); in the helper they go away
// with it, and the process that answers errors keeps its size. The helper is exec'd, not
// merely forked: a fork of a process with threads may only call what is safe after fork,
// and resolving frames allocates, demangles and walks the loader's list. Resolved frames
// are cached, a bounded number, so a stack seen before costs nothing.
constexpr std::size_t kCachedFrames = 4096;
// A rendering waits this long at most for a helper's place and its answer; a helper that
// has not answered by then is killed, its frames render as unknown and the next rendering
// tries again.
constexpr auto kResolveBudget = std::chrono::seconds(5);
// Helpers at once: each may grow to the size of the tables and keeps a core busy. A
// rendering that finds none free within its budget renders unknown frames instead of
// waiting longer; one stuck helper holds up no other rendering.
constexpr std::ptrdiff_t kMaxHelpers = 2;

constexpr std::string_view kHelperCommand = "--zendrels-resolve-frames";

std::counting_semaphore<kMaxHelpers>& HelperPlaces() {
  static auto* places = new std::counting_semaphore<kMaxHelpers>(kMaxHelpers);  // outlives exit
  return *places;
}

std::mutex cache_mu;  // held only to look up and store, never while a helper runs
std::unordered_map<const void*, FrameInfo>& Cache() {
  static auto* cache = new std::unordered_map<const void*, FrameInfo>();  // outlives exit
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

// Where an address lies: the loaded object (by the name the loader lists it under; empty
// for the program itself) and the offset from that object's load address. The helper
// maps the same objects elsewhere (position-independent code is loaded at a new random
// address in every process), so only this form means the same code in both.
struct ModuleOffset {
  std::string module;
  std::uintptr_t offset = 0;
  bool found = false;
};

struct LocateQuery {
  std::uintptr_t pc = 0;
  ModuleOffset* out = nullptr;
};

int LocateCallback(dl_phdr_info* info, std::size_t, void* data) {
  auto* q = static_cast<LocateQuery*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    if (q->pc >= begin && q->pc < begin + ph.p_memsz) {
      q->out->module = info->dlpi_name != nullptr ? info->dlpi_name : "";
      q->out->offset = q->pc - info->dlpi_addr;
      q->out->found = true;
      return 1;
    }
  }
  return 0;
}

ModuleOffset Locate(const void* pc) {
  ModuleOffset where;
  LocateQuery q{reinterpret_cast<std::uintptr_t>(pc), &where};
  dl_iterate_phdr(LocateCallback, &q);
  return where;
}

struct BaseQuery {
  const std::string* module = nullptr;
  std::optional<std::uintptr_t> base;
};

int BaseCallback(dl_phdr_info* info, std::size_t, void* data) {
  auto* q = static_cast<BaseQuery*>(data);
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name != *q->module) return 0;
  q->base = info->dlpi_addr;
  return 1;
}

// The helper's side: argv holds pairs of object name and hexadecimal offset; the frames
// go to standard output in the order asked.
int ServeFrames(int argc, char** argv) {
  backtrace_state* state = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
  std::string msg;
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string module = argv[i];
    FrameInfo f;
    BaseQuery q{&module, std::nullopt};
    dl_iterate_phdr(BaseCallback, &q);
    char* end = nullptr;
    const std::uintptr_t offset = std::strtoull(argv[i + 1], &end, 16);
    if (q.base && end != argv[i + 1] && *end == '\0') {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): made of an object's base and a number read.
      f = Resolve(state, reinterpret_cast<const void*>(*q.base + offset));
    }
    msg += f.found ? '1' : '0';
    msg.append(reinterpret_cast<const char*>(&f.line), sizeof f.line);
    PutText(msg, f.function);
    PutText(msg, f.file);
  }
  return WriteAll(STDOUT_FILENO, msg) == 0 ? 0 : 1;
}

// Every program that renders error records is its own helper: the hidden command is
// taken before main runs (glibc hands constructors the program's arguments), so neither
// the plugin's command line nor a test runner ever sees it, and the helper touches no
// state of the program it belongs to.
[[gnu::constructor(101)]] void RunHelperWhenAsked(int argc, char** argv, char**) {
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr && argv[1] == kHelperCommand) {
    ::_exit(ServeFrames(argc - 2, argv + 2));
  }
}

// Waits for the helper's whole answer until deadline; false when it did not come.
bool ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline, std::string& msg) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    msg.append(buf, static_cast<std::size_t>(n));
  }
}

// Resolves pcs in a helper process; an empty result when that failed.
std::vector<FrameInfo> ResolveInHelper(const std::vector<const void*>& pcs,
                                       std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> args{program_invocation_name, std::string(kHelperCommand)};
  for (const void* pc : pcs) {
    const ModuleOffset where = Locate(pc);
    args.push_back(where.module);
    char hex[2 * sizeof(std::uintptr_t) + 1];
    std::snprintf(hex, sizeof hex, "%jx", static_cast<std::uintmax_t>(where.offset));
    // An address in no loaded object resolves to nothing; "x" makes sure of it.
    args.push_back(where.found ? hex : "x");
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd in(fds[0]);
  UniqueFd out(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Only the answer's pipe: the helper must not hold the program's connections.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  out.reset();
  if (rc != 0) return {};

  std::string msg;
  if (!ReadAnswer(in.get(), deadline, msg)) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

  std::vector<FrameInfo> frames;
  std::string_view rest = msg;
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    FrameInfo f;
    if (rest.size() < 1 + sizeof f.line) return {};
    f.found = rest[0] == '1';
    std::memcpy(&f.line, rest.data() + 1, sizeof f.line);
    rest.remove_prefix(1 + sizeof f.line);
    if (!GetText(rest, f.function) || !GetText(rest, f.file)) return {};
    frames.push_back(std::move(f));
  }
  return frames;
}

using ResolvedFrames = std::unordered_map<const void*, FrameInfo>;

// Adds the frames of pcs to `into`: from the cache, the rest from one helper.
// Moves what the cache holds of `missing` into `into`; the rest stays in `missing`.
void TakeCached(std::vector<const void*>& missing, ResolvedFrames& into) {
  std::lock_guard lock(cache_mu);
  const auto& cache = Cache();
  std::erase_if(missing, [&](const void* pc) {
    auto it = cache.find(pc);
    if (it == cache.end()) return false;
    into.emplace(pc, it->second);
    return true;
  });
}

void ResolveInto(const std::vector<const void*>& pcs, ResolvedFrames& into) {
  std::vector<const void*> missing;
  for (const void* pc : pcs) {
    if (pc != nullptr && !into.contains(pc) &&
        std::find(missing.begin(), missing.end(), pc) == missing.end()) {
      missing.push_back(pc);
    }
  }
  TakeCached(missing, into);
  if (missing.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kResolveBudget;
  if (!HelperPlaces().try_acquire_until(deadline)) return;  // unknown this time
  struct Release {
    ~Release() { HelperPlaces().release(); }
  } release;
  // Errors made at once on the same path mostly share their frames: whatever a helper
  // that ran meanwhile has found is not asked again.
  TakeCached(missing, into);
  if (missing.empty()) return;
  auto resolved = ResolveInHelper(missing, deadline);
  if (resolved.empty()) return;  // unknown this time; the next rendering tries again
  std::lock_guard lock(cache_mu);
  auto& cache = Cache();
  if (cache.size() + resolved.size() > kCachedFrames) cache.clear();
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    cache[missing[i]] = resolved[i];
    into[missing[i]] = std::move(resolved[i]);
  }
}

// The frames resolved for the rendering under way on this thread: a chain of errors is
// resolved at once by its outermost error, so one answer starts one helper at most.
thread_local ResolvedFrames* t_rendering = nullptr;

// Our files are compiled with their paths taken from the source folder (see the top
// CMakeLists.txt); a build that hands the compiler paths relative to its build folder
// instead (ccache with a base folder does) leaves them behind "../", which is dropped, so
// that a frame names the file the same way whatever folder the build ran in.
std::string_view SourceRelative(std::string_view file) {
  for (;;) {
    if (file.starts_with("./")) {
      file.remove_prefix(2);
    } else if (file.starts_with("../")) {
      file.remove_prefix(3);
    } else {
      return file;
    }
  }
}

void formatFrame(std::string& out, const FrameInfo& f) {
  if (!f.found) {
    out += "\t\tunknown:0\n";
    return;
  }
  out += "\t\t";
  out += f.function;
  out += "\n\t";
  out += f.file.empty() ? std::string_view("unknown") : SourceRelative(f.file);
  out += ':';
  out += std::to_string(f.line);
  out += '\n';
}

void formatStack(std::string& out, const std::vector<const void*>& pcs) {
  ResolvedFrames own;
  ResolvedFrames& frames = t_rendering != nullptr ? *t_rendering : own;
  ResolveInto(pcs, frames);
  for (const void* pc : pcs) {
    auto it = frames.find(pc);
    formatFrame(out, it != frames.end() ? it->second : FrameInfo{});
  }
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
    // The outermost error of a chain resolves the frames of the whole chain at once.
    std::optional<ResolvedFrames> chain;
    if (t_rendering == nullptr) {
      std::vector<const void*> all;
      for (const exceptionImpl* e = this; e != nullptr;
           e = dynamic_cast<const exceptionImpl*>(e->inner_.get())) {
        const std::size_t n =
            spec.plus ? e->callers_.pcs.size() : std::min<std::size_t>(1, e->callers_.pcs.size());
        all.insert(all.end(), e->callers_.pcs.begin(),
                   e->callers_.pcs.begin() + static_cast<std::ptrdiff_t>(n));
      }
      ResolveInto(all, chain.emplace());
    }
    struct Rendering {
      explicit Rendering(ResolvedFrames* frames) {
        if (frames != nullptr) t_rendering = frames;
        set = frames != nullptr;
      }
      ~Rendering() {
        if (set) t_rendering = nullptr;
      }
      bool set = false;
    } rendering(chain ? &*chain : nullptr);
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
