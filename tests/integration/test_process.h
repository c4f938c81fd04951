#pragma once
// Runs a built binary as a whole process for integration tests: output captured to
// files, exit awaited with a deadline, killed and reaped if the test gives up.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace zendrels::testing {

// The plugin of this build.
inline const std::string kPlugin = std::string(ZR_BINARY_DIR) + "/src/host/zendrels-plugin";

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether a unix socket is bound at path and listening. The file appears at bind, a moment
// before listen: a peer that dials in between is refused, so readiness is judged here, from
// the kernel's table, without dialling (a dial would be a connection the server logs).
inline bool UnixSocketListening(const std::string& path) {
  constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (bound == path && (std::stoul(flags, nullptr, 16) & kAcceptsConnections) != 0) return true;
  }
  return false;
}

class TestProcess {
 public:
  TestProcess(const std::vector<std::string>& argv, const std::string& out_dir,
              const std::string& cwd = {}) {
    static int counter = 0;
    const std::string base = out_dir + "/proc" + std::to_string(++counter);
    stdout_path_ = base + ".out";
    stderr_path_ = base + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::string old_cwd;
    if (!cwd.empty()) {
      old_cwd = std::filesystem::current_path();
      std::filesystem::current_path(cwd);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child must not inherit a blocked SIGINT from the test's threads.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Nor a signal ignored by whatever started the test run (nohup ignores SIGHUP): a shell
    // cannot trap a signal it was started ignoring.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (!old_cwd.empty()) std::filesystem::current_path(old_cwd);
  }

  ~TestProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status, or nullopt when the process has not ended by the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (status_) return status_;
    Eventually(
        [&] {
          int st;
          pid_t r = ::waitpid(pid_, &st, WNOHANG);
          if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        timeout);
    return status_;
  }

  std::string Stdout() const { return ReadWhole(stdout_path_); }
  std::string Stderr() const { return ReadWhole(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_, stderr_path_;
};

inline std::string MakeTempDir(const char* prefix = "zr-it") {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

}  // namespace zendrels::testing
