#pragma once
// Starting programs behind an interface: the watchers run the programs of the machine they
// look at (the service listings, the package queries) through the machine's Env
// (Machine::env), so that a test can hand them a fake runner. Beside it: Child, one
// program with its output, its bound and its stop; and a file read that a stop cuts short.
//
// Not everything goes through here. The frame resolver of common/base starts the plugin's
// own program again by itself, from below this library. Files are opened by their
// readers: those of the watched machine under the machine's paths (its /proc, its /sys,
// its root), which is where tests put a fixture tree; the plugin's own (configuration,
// snapshot files, spool, log) at theirs.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/base/io.h"
#include "common/base/unique_fd.h"

namespace zendrels {

// How long a command run through Env may take unless the caller says otherwise.
inline constexpr std::chrono::seconds kCommandTimeout{60};
// A time-out that never passes: only the token ends the command. For callers that bound a
// whole task of several commands themselves and stop it through the token.
inline constexpr std::chrono::steady_clock::duration kNoCommandTimeout =
    std::chrono::steady_clock::duration::max();

class Env {
 public:
  virtual ~Env() = default;

  // Runs `bash -c command_line`; its standard output with surrounding white space
  // trimmed. A failed start or a non-zero exit gives an empty text and the error.
  // A command still running when the token fires or the time-out passes is killed with
  // everything it started and reaped; the error is then CommandStoppedError() or
  // CommandTimedOutError().
  virtual Result<std::string> ExecuteBash(
      const std::string& command_line, std::stop_token stop = {},
      std::chrono::steady_clock::duration timeout = kCommandTimeout) const = 0;

  // Runs the program (looked up in PATH) with each argument passed exactly as given, no
  // shell. The reader is never null: empty after a failed start, holding what the
  // program wrote after a non-zero exit; the error tells which. Token and time-out as
  // for ExecuteBash.
  virtual Result<std::unique_ptr<ReadCloser>> GetCommandReader(
      const std::string& program, const std::vector<std::string>& args, std::stop_token stop = {},
      std::chrono::steady_clock::duration timeout = kCommandTimeout) const = 0;

  // One line per directory, "path [text ]... count\n". With no lists the pattern is the
  // path itself; with lists, line i fills the pattern's placeholders with the i-th text
  // of every list. Unreadable directories count 0. The error is always empty.
  virtual Result<std::unique_ptr<ReadCloser>> GetDirectoryFileCount(
      const std::string& pattern,
      const std::vector<std::vector<std::string>>& lists = {}) const = 0;

  // The absolute, cleaned directory part of argument 0.
  virtual Result<std::string> GetExeDir() const = 0;

  // The open file; null when the open failed.
  virtual Result<std::unique_ptr<ReadCloser>> GetFileReader(const std::string& path) const = 0;
};

// The one implementation; it has no state, so any number may be used from any task.
class envImpl final : public Env {
 public:
  Result<std::string> ExecuteBash(
      const std::string& command_line, std::stop_token stop = {},
      std::chrono::steady_clock::duration timeout = kCommandTimeout) const override;
  Result<std::unique_ptr<ReadCloser>> GetCommandReader(
      const std::string& program, const std::vector<std::string>& args, std::stop_token stop = {},
      std::chrono::steady_clock::duration timeout = kCommandTimeout) const override;
  Result<std::unique_ptr<ReadCloser>> GetDirectoryFileCount(
      const std::string& pattern,
      const std::vector<std::vector<std::string>>& lists = {}) const override;
  Result<std::string> GetExeDir() const override;
  Result<std::unique_ptr<ReadCloser>> GetFileReader(const std::string& path) const override;
};

std::shared_ptr<Env> NewEnv();

// The absolute, cleaned directory part of a program path (argument 0), made absolute
// against the working directory; what GetExeDir reports.
Result<std::string> ExeDirFor(const std::string& arg0);

// The number of entries of a directory (not recursive, "." and ".." not counted);
// 0 when it cannot be opened or read.
int getFileCount(const std::string& path);

// A running program whose standard output is collected, for callers that need to bound
// how long it may run. Standard input and standard error are /dev/null; the child gets
// no other descriptor of this process. It runs in a process group of its own, so that
// killing it also ends whatever it started (a shell's pipeline).
//
// The destructor kills a child that is still running and reaps it: no child outlives
// its handle. Kill() may be called from any thread; the other members from one thread.
class Child {
 public:
  // Starts the program found through PATH. A program that cannot be found fails with
  // `exec: "name": executable file not found in $PATH`.
  static Result<std::unique_ptr<Child>> Start(const std::string& program,
                                              const std::vector<std::string>& args);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }

  // Collects all output until the program has ended. The error is empty on exit status 0,
  // "exit status N" or "signal: NAME" otherwise. When the token fires first, the child is
  // killed and reaped and the error is CommandStoppedError(). A second call returns the
  // first call's result.
  Result<std::string> Wait(std::stop_token stop = {});

  // As Wait, but a child still running after `timeout` is killed and reaped and the error
  // is CommandTimedOutError(). The output read until then is kept. kNoCommandTimeout
  // waits as Wait does.
  Result<std::string> WaitFor(std::chrono::steady_clock::duration timeout,
                              std::stop_token stop = {});

  // Sends SIGKILL to the child's process group unless the child has been reaped.
  void Kill();

 private:
  Child(pid_t pid, UniqueFd out);
  Result<std::string> WaitUntil(std::chrono::steady_clock::time_point deadline, bool has_deadline,
                                std::stop_token stop);
  // Reaps the child if it has ended; true once reaped.
  bool TryReap();
  void KillAndReap();

  const pid_t pid_;
  UniqueFd out_;    // read end of the child's standard output
  UniqueFd pidfd_;  // readable once the child has ended; invalid where unsupported
  std::mutex mu_;   // guards reaped_ against a concurrent Kill()
  bool reaped_ = false;
  int status_ = 0;  // waitpid status once reaped
  bool waited_ = false;
  Result<std::string> result_;
};

// Sentinels for a Child wait that was cut short; compare with ==.
const Err& CommandTimedOutError();
const Err& CommandStoppedError();

// The error of a program that ran and ended with a non-zero exit status of its own,
// "exit status N". IsExitStatus tells it from every other failure of a command (it could
// not start, a signal ended it, it was stopped or timed out), so that a caller may keep
// such an answer as the program's own; a fake runner makes its failed runs with it too.
Err ExitStatusError(int status);
bool IsExitStatus(const Err& err);

// Reads a whole file on a reader thread of its own, so that a read that blocks (a FIFO
// nobody writes, a stalled mount) holds up neither the caller nor a stop: the wait ends
// when the token fires, with the error ReadStoppedError(). A read that never returns
// keeps that one thread; later reads wait for it (each bounded by its own token) rather
// than start another, so no more than one thread is ever lost this way.
Result<std::string> ReadFileStoppable(const std::string& path, std::stop_token stop);
const Err& ReadStoppedError();

}  // namespace zendrels
