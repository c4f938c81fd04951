/*
 * Gets thread starts working under a system call filter that refuses clone3 with EPERM, and later
 * logs what was found. InstallClone3Fallback probes the call, adds a seccomp filter where needed,
 * probes again and leaves the outcome in two atomics. ReportKernelGaps reads them once a logger
 * exists and also tests for getrandom. The installation has to come first: an unprobed state logs
 * nothing, and the report is made only once per process.
 */
#include "host/kernel_fallbacks.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base/io.h"
#include "common/base/unique_fd.h"

namespace zendrels::host {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif
// The same number on both: asm-generic and x86-64 were aligned from 5.1 on.
constexpr long kClone3 = 435;

enum class Clone3State { kUnprobed, kAnswered, kReplaced, kReplacedWithNoNewPrivs, kStuck };
std::atomic<Clone3State> clone3State{Clone3State::kUnprobed};
std::atomic<int> clone3Errno{0};

// What clone3 answers to a call that can never create anything: a kernel that has it
// rejects the size (EINVAL) before doing anything, an older kernel or a filter says
// ENOSYS, a refusing filter EPERM.
int probeClone3() {
  errno = 0;
  const long rc = ::syscall(kClone3, nullptr, 0);
  return rc == -1 ? errno : 0;
}

// ENOSYS for clone3 of this architecture; everything else passes to the filters before.
int installEnosysForClone3() {
  // Jump offsets count the instructions skipped after the next one. A foreign architecture skips 3
  // and lands on the final ALLOW; a matching one goes on to load the call number. Number 435 falls
  // through to the ENOSYS return, any other skips 1 to ALLOW. The architecture is tested first
  // because the same number can mean a different call under another ABI.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(kClone3), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length is in instructions, 6 here, not bytes. The kernel copies the program during the
  // call, so the array may live on the stack.
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // prctl rather than seccomp(2): the latter is itself newer (3.17) than the oldest kernel.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0) return 0;
  return errno;
}

}  // namespace

void InstallClone3Fallback() {
  // Only EPERM needs a filter: EINVAL shows that clone3 is there, and on ENOSYS the C library
  // already falls back to clone.
  if (probeClone3() != EPERM) {
    clone3State = Clone3State::kAnswered;
    return;
  }
  int err = installEnosysForClone3();
  bool noNewPrivs = false;
  // EACCES is the kernel's answer to a caller with neither CAP_SYS_ADMIN nor no_new_privs. The
  // flag can never be cleared again and passes to child processes, so it is set only after an
  // attempt without it was refused.
  if (err == EACCES && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    noNewPrivs = true;
    err = installEnosysForClone3();
  }
  // A successful installation is not taken as proof: the second probe must see ENOSYS come through
  // all the filters now in force.
  if (err == 0 && probeClone3() == ENOSYS) {
    clone3State = noNewPrivs ? Clone3State::kReplacedWithNoNewPrivs : Clone3State::kReplaced;
    return;
  }
  // Stored before the state, so that a thread which reads kStuck also finds the error that belongs
  // to it.
  clone3Errno = err;
  clone3State = Clone3State::kStuck;
}

void ReportKernelGaps(const logger::LogPtr& log, std::string_view tag) {
  static std::atomic_flag said = ATOMIC_FLAG_INIT;
  // test_and_set returns the previous value: the first caller gets false and goes on, later ones
  // leave here and skip the getrandom test as well.
  if (said.test_and_set()) return;
  switch (clone3State.load()) {
    case Clone3State::kReplaced:
    case Clone3State::kReplacedWithNoNewPrivs:
      log->Warn(tag,
                "The system call filter this plugin was started under refuses clone3 with EPERM "
                "instead of ENOSYS; the plugin answers ENOSYS for it%s, so threads and commands "
                "start with clone. Let the container runtime's seccomp profile or the unit's "
                "SystemCallFilter= answer ENOSYS (or allow clone3)",
                clone3State.load() == Clone3State::kReplacedWithNoNewPrivs
                    ? " (with no_new_privs set for itself and the commands it runs)"
                    : "");
      break;
    case Clone3State::kStuck:
      log->Error(tag, "Process error",
                 "The system call filter this plugin was started under refuses clone3 with EPERM "
                 "and the plugin could not install its own filter (%s); threads may not start. "
                 "Let the container runtime's seccomp profile or the unit's SystemCallFilter= "
                 "answer ENOSYS for clone3, or allow it",
                 ErrnoText(clone3Errno.load()));
      break;
    default:
      break;
  }
  char byte;
  // Non-blocking, so that an entropy pool not yet ready early in boot gives EAGAIN instead of a
  // wait. Only ENOSYS means the call is absent; other errors are passed over.
  if (::syscall(SYS_getrandom, &byte, 1, 0x1 /* GRND_NONBLOCK */) == -1 && errno == ENOSYS) {
    UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (urandom.valid()) {
      log->Info(tag,
                "This kernel has no getrandom (Linux 3.17 and later have it): random ids are "
                "read from /dev/urandom");
    } else {
      log->Warn(tag,
                "This kernel has no getrandom (Linux 3.17 and later have it) and /dev/urandom "
                "cannot be opened (%s): transaction ids are not truly random; make /dev/urandom "
                "readable to the plugin",
                ErrnoText(errno));
    }
  }
}

}  // namespace zendrels::host
