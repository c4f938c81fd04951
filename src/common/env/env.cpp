#include "common/env/env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/base/exception.h"
#include "common/base/format.h"
#include "common/base/identity.h"
#include "common/base/path.h"
#include "common/base/text.h"

namespace zendrels {
namespace {

std::string SignalName(int sig) {
  const char* name = ::sigdescr_np(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

class ExitStatusValue final : public ErrorValue {
 public:
  explicit ExitStatusValue(int status) : status_(status) {}
  std::string Error() const override { return "exit status " + std::to_string(status_); }

 private:
  const int status_;
};

Err StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return nullptr;
    return ExitStatusError(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return MakeError("signal: " + SignalName(WTERMSIG(status)));
  return ExitStatusError(status);
}

// Blocking waitpid that survives signals. Returns the pid, or -1 with errno set.
pid_t WaitPid(pid_t pid, int* status, int options) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Kills the child's process group. posix_spawn returns only once the child has made its
// group, unless vfork is merely emulated (qemu-user runs it as a fork): the group may then
// not exist yet, and the child itself, which has not yet run the command, is killed.
void KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0 && errno == ESRCH) ::kill(pid, SIGKILL);
}

// RAII for the spawn descriptions.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Wakes a poll() when a stop token fires.
struct WakeFd {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    // Best effort: the only failure is a full counter, which still wakes the poll.
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
  }
};

// An in-memory result of a command, handed out as a reader.
std::unique_ptr<ReadCloser> TextReader(std::string text) {
  return MakeStringReader(std::move(text));
}

}  // namespace

const Err& CommandTimedOutError() {
  static const Err err = MakeError("command timed out");
  return err;
}

const Err& CommandStoppedError() {
  static const Err err = MakeError("command stopped");
  return err;
}

Err ExitStatusError(int status) {
  return std::make_shared<const ExitStatusValue>(status);
}

bool IsExitStatus(const Err& err) {
  return dynamic_cast<const ExitStatusValue*>(err.get()) != nullptr;
}

// ---- Child ----

Child::Child(pid_t pid, UniqueFd out) : pid_(pid), out_(std::move(out)) {
  // Through syscall(): the C library's own declaration of pidfd_open lacks C linkage in
  // some versions.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) pidfd_.reset(pidfd);
}

Child::~Child() {
  KillAndReap();
}

Result<std::unique_ptr<Child>> Child::Start(const std::string& program,
                                            const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("fork/exec %s: %s", program, ErrnoText(errno));
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // Standard output first, so that opening /dev/null on 0 or 2 cannot close the pipe
  // end should it have landed there.
  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors opened elsewhere without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, STDERR_FILENO + 1);

  // The plugin may block or ignore signals (it routes the interrupt to a task); its
  // children start with the defaults.
  SpawnAttr at;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&at.attr, &none);
  posix_spawnattr_setsigdefault(&at.attr, &all);
  posix_spawnattr_setpgroup(&at.attr, 0);
  posix_spawnattr_setflags(&at.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa.fa, &at.attr, argv.data(), environ);
  if (rc != 0) {
    if (program.find('/') == std::string::npos && (rc == ENOENT || rc == EACCES)) {
      return Errorf("exec: %q: executable file not found in $PATH", program);
    }
    return Errorf("fork/exec %s: %s", program, ErrnoText(rc));
  }
  // Only the child may hold the write end, or the read end never sees the end of input.
  write_end.reset();
  return std::unique_ptr<Child>(new Child(pid, std::move(read_end)));
}

bool Child::TryReap() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  int status = 0;
  const pid_t r = WaitPid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  // r < 0 (ECHILD) means someone reaped it for us (SIGCHLD ignored); nothing more to wait for.
  status_ = r == pid_ ? status : 0;
  reaped_ = true;
  return true;
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  // Until it is reaped the child's pid, and with it its group id, cannot be reused.
  if (!reaped_) KillGroup(pid_);
}

void Child::KillAndReap() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  KillGroup(pid_);
  int status = 0;
  const pid_t r = WaitPid(pid_, &status, 0);
  status_ = r == pid_ ? status : 0;
  reaped_ = true;
}

Result<std::string> Child::Wait(std::stop_token stop) {
  return WaitUntil(std::chrono::steady_clock::time_point::max(), false, std::move(stop));
}

Result<std::string> Child::WaitFor(std::chrono::steady_clock::duration timeout,
                                   std::stop_token stop) {
  if (timeout == kNoCommandTimeout) return Wait(std::move(stop));
  return WaitUntil(std::chrono::steady_clock::now() + timeout, true, std::move(stop));
}

Result<std::string> Child::WaitUntil(std::chrono::steady_clock::time_point deadline,
                                     bool has_deadline, std::stop_token stop) {
  if (waited_) return result_;
  waited_ = true;

  UniqueFd wake;
  std::optional<std::stop_callback<WakeFd>> on_stop;
  if (stop.stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.valid()) on_stop.emplace(stop, WakeFd{wake.get()});
  }

  std::string output;
  char buf[64 * 1024];
  bool eof = false;
  while (true) {
    if (stop.stop_requested()) {
      KillAndReap();
      result_ = Result<std::string>(std::move(output), CommandStoppedError());
      return result_;
    }
    // The wait ends once the output is complete and the child has ended; a grandchild
    // that keeps the pipe open keeps the wait going.
    if (eof && TryReap()) break;

    int timeout_ms = -1;
    if (has_deadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        KillAndReap();
        result_ = Result<std::string>(std::move(output), CommandTimedOutError());
        return result_;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<decltype(ms)>(ms, 1000 * 60 * 60));
    }
    // Without a pidfd (old kernels) the end of the child is found by asking again; the
    // same goes for the token without an eventfd.
    const bool must_poll_exit = eof && !pidfd_.valid();
    const bool must_poll_stop = stop.stop_possible() && !wake.valid();
    if (must_poll_exit || must_poll_stop) {
      timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    }

    pollfd fds[3];
    nfds_t n = 0;
    if (!eof) fds[n++] = pollfd{out_.get(), POLLIN, 0};
    if (eof && pidfd_.valid()) fds[n++] = pollfd{pidfd_.get(), POLLIN, 0};
    if (wake.valid()) fds[n++] = pollfd{wake.get(), POLLIN, 0};
    const int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      const Err err = Errorf("poll: %s", ErrnoText(errno));
      KillAndReap();
      result_ = Result<std::string>(std::move(output), err);
      return result_;
    }
    if (!eof && fds[0].revents != 0) {
      const ssize_t got = ::read(out_.get(), buf, sizeof buf);
      if (got > 0) {
        output.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
        out_.reset();
      }
    }
  }

  on_stop.reset();
  int status;
  {
    std::lock_guard lock(mu_);
    status = status_;
  }
  result_ = Result<std::string>(std::move(output), StatusError(status));
  return result_;
}

// ---- ReadFileStoppable ----

namespace {

// The result of one read, shared by the reader thread and whoever still waits for it; a
// caller that gave up leaves it to the reader alone.
struct ReadSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Result<std::string> result;
};

class StoppableReader {
 public:
  Result<std::string> Read(const std::string& path, std::stop_token stop) {
    auto slot = std::make_shared<ReadSlot>();
    {
      std::unique_lock lk(mu_);
      if (!idle_cv_.wait(lk, stop, [this] { return !busy_; })) return ReadStoppedError();
      busy_ = true;
      // The previous reader has handed over its result and marked itself done; only its
      // return is left to wait for.
      if (thread_.joinable()) thread_.join();
      thread_ = std::jthread([this, path, slot] { Run(path, slot); });
    }
    std::unique_lock lk(slot->mu);
    if (!slot->cv.wait(lk, stop, [&] { return slot->done; })) return ReadStoppedError();
    return std::move(slot->result);
  }

  // At exit: a reader that has finished, or finishes within a moment (its file answered
  // just before the exit began), is joined, so no thread is left unjoined; one still stuck
  // in the kernel after that is left where it is, since joining it could hang the exit.
  void JoinIfIdle() {
    constexpr std::chrono::seconds kExitGrace{1};
    std::jthread finished;
    {
      std::unique_lock lk(mu_);
      if (!idle_cv_.wait_for(lk, kExitGrace, [this] { return !busy_; })) return;
      finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
  }

 private:
  void Run(const std::string& path, const std::shared_ptr<ReadSlot>& slot) {
    Result<std::string> result = ReadFile(path);
    {
      std::lock_guard lk(slot->mu);
      slot->result = std::move(result);
      slot->done = true;
    }
    slot->cv.notify_all();
    std::lock_guard lk(mu_);
    busy_ = false;
    idle_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any idle_cv_;
  bool busy_ = false;
  std::jthread thread_;
};

// Keeps the reader for the life of the process. The reader itself is never destroyed:
// a thread stuck in the kernel still refers to it after static destruction.
struct ReaderHolder {
  StoppableReader* const reader = new StoppableReader;
  ~ReaderHolder() { reader->JoinIfIdle(); }
};

}  // namespace

const Err& ReadStoppedError() {
  static const Err err = MakeError("file read stopped");
  return err;
}

Result<std::string> ReadFileStoppable(const std::string& path, std::stop_token stop) {
  static ReaderHolder holder;
  return holder.reader->Read(path, std::move(stop));
}

// ---- envImpl ----

Result<std::string> envImpl::ExecuteBash(const std::string& command_line, std::stop_token stop,
                                         std::chrono::steady_clock::duration timeout) const {
  auto child = Child::Start("bash", {"-c", command_line});
  if (!child.ok()) return Result<std::string>(std::string(), child.err);
  auto run = child.value->WaitFor(timeout, std::move(stop));
  if (!run.ok()) return Result<std::string>(std::string(), run.err);
  return Result<std::string>(std::string(TrimAsciiSpace(run.value)));
}

Result<std::unique_ptr<ReadCloser>> envImpl::GetCommandReader(
    const std::string& program, const std::vector<std::string>& args, std::stop_token stop,
    std::chrono::steady_clock::duration timeout) const {
  auto child = Child::Start(program, args);
  if (!child.ok()) return Result<std::unique_ptr<ReadCloser>>(TextReader(""), child.err);
  auto run = child.value->WaitFor(timeout, std::move(stop));
  return Result<std::unique_ptr<ReadCloser>>(TextReader(std::move(run.value)), run.err);
}

int getFileCount(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return 0;
  int count = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return 0;
    ++count;
  }
  return ec ? 0 : count;
}

Result<std::unique_ptr<ReadCloser>> envImpl::GetDirectoryFileCount(
    const std::string& pattern, const std::vector<std::vector<std::string>>& lists) const {
  std::string out;
  if (lists.empty()) {
    out = pattern + " " + std::to_string(getFileCount(pattern)) + "\n";
    return Result<std::unique_ptr<ReadCloser>>(TextReader(std::move(out)));
  }
  // Lists should be of one length; a shorter one ends the lines early rather than
  // reading past its end.
  std::size_t lines = lists.front().size();
  for (const auto& l : lists) lines = std::min(lines, l.size());
  for (std::size_t i = 0; i < lines; ++i) {
    std::vector<FormatArg> args;
    args.reserve(lists.size());
    for (const auto& l : lists) args.emplace_back(l[i]);
    std::string path;
    AppendFormat(path, pattern, args);
    out += path;
    out += ' ';
    for (const auto& l : lists) {
      out += l[i];
      out += ' ';
    }
    out += std::to_string(getFileCount(path));
    out += '\n';
  }
  return Result<std::unique_ptr<ReadCloser>>(TextReader(std::move(out)));
}

Result<std::string> ExeDirFor(const std::string& arg0) {
  if (arg0.empty()) {
    return Result<std::string>(
        std::string(),
        exception::New("EnvUnableToGetExeDirectory", MakeError("no program path to start from")));
  }
  std::string dir = DirOf(arg0);
  if (dir.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      return Result<std::string>(
          std::string(),
          exception::New("EnvUnableToGetExeDirectory", Errorf("getwd: %s", ErrnoText(ec.value()))));
    }
    dir = cwd.string() + "/" + dir;
  }
  return Result<std::string>(CleanPath(dir));
}

Result<std::string> envImpl::GetExeDir() const {
  const auto& args = ProcessArgs();
  return ExeDirFor(args.empty() ? std::string() : args.front());
}

Result<std::unique_ptr<ReadCloser>> envImpl::GetFileReader(const std::string& path) const {
  return OpenFileReader(path);
}

std::shared_ptr<Env> NewEnv() {
  return std::make_shared<envImpl>();
}

}  // namespace zendrels
