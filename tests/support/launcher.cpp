// Starts a program in the conditions of an older or a foreign host, for whole-process tests:
//   zr-launcher [--kernel VERSION] [--enosys NAME,...] [--eperm NAME,...] [--hide-libs] [--]
//               PROGRAM ARGS...
// --kernel   a seccomp filter answers ENOSYS to every system call newer than that kernel
//            (3.10, 3.13, 4.4, 4.9, 4.14 or 4.18), as the kernel itself would.
// --enosys   a seccomp filter answers ENOSYS to the named system calls, as a kernel that
//            predates them does.
// --eperm    a seccomp filter answers EPERM to the named system calls, as the default
//            profiles of container runtimes and systemd's SystemCallFilter= did for calls
//            newer than themselves.
// --no-sys-admin  PROGRAM runs without CAP_SYS_ADMIN and without no_new_privs, as under a
//            privileged parent that dropped the capability (root only; not with --kernel).
// Every filter holds for PROGRAM and everything it starts.
// --hide-libs  a private mount namespace with empty folders over every shared-library
//            folder, so PROGRAM sees no C library, loader or other shared object.
// Exits 77 when this host cannot set up the conditions (no permission), 127 when PROGRAM
// cannot be executed, and otherwise becomes PROGRAM.

#include <errno.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kCannotSetUp = 77;
constexpr int kCannotExec = 127;

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto name = list.substr(0, comma);
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

int DenyCalls(const std::vector<std::string>& names, int errnum, bool keepPrivs) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    std::fprintf(stderr, "zr-launcher: seccomp_init failed\n");
    return kCannotSetUp;
  }
  // Without no_new_privs the load takes CAP_SYS_ADMIN, which is dropped afterwards.
  if (keepPrivs && seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0) {
    std::fprintf(stderr, "zr-launcher: cannot load without no_new_privs\n");
    seccomp_release(ctx);
    return kCannotSetUp;
  }
  for (const auto& name : names) {
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) {
      std::fprintf(stderr, "zr-launcher: no system call named %s here\n", name.c_str());
      seccomp_release(ctx);
      return 2;
    }
    const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(errnum), nr, 0);
    if (rc != 0) {
      std::fprintf(stderr, "zr-launcher: rule for %s: %s\n", name.c_str(), std::strerror(-rc));
      seccomp_release(ctx);
      return 2;
    }
  }
  const int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    std::fprintf(stderr, "zr-launcher: seccomp_load: %s\n", std::strerror(-rc));
    return kCannotSetUp;
  }
  return 0;
}

// The first system call number that each kernel lacks. Numbers grow with time on both
// architectures; the range x86-64 skipped (335 to 423) was never assigned.
struct KernelCalls {
  const char* version;
  std::uint32_t firstNewerX86_64;
  std::uint32_t firstNewerAarch64;
};
constexpr KernelCalls kKernels[] = {
    {"3.10", 314, 274},  // sched_setattr (3.14) is the first after finit_module (3.8)
    {"3.13", 314, 274}, {"4.4", 326, 285},  // copy_file_range (4.5)
    {"4.9", 332, 291},                      // statx (4.11)
    {"4.14", 333, 292},                     // io_pgetevents (4.18)
    {"4.18", 424, 294},  // pidfd_send_signal (5.1); kexec_file_load reached arm64 in 5.0
};

int RefuseNewerThan(const std::string& version) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  std::uint32_t first = 0;
  for (const auto& k : kKernels) {
    if (version == k.version) {
#if defined(__x86_64__)
      first = k.firstNewerX86_64;
#elif defined(__aarch64__)
      first = k.firstNewerAarch64;
#endif
    }
  }
  if (first == 0) {
    std::fprintf(stderr, "zr-launcher: no system call table for kernel %s\n", version.c_str());
    return 2;
  }
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    std::fprintf(stderr, "zr-launcher: seccomp filter: %s\n", std::strerror(errno));
    return kCannotSetUp;
  }
  return 0;
}

int HideLibraries() {
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "zr-launcher: unshare(CLONE_NEWNS): %s\n", std::strerror(errno));
    return kCannotSetUp;
  }
  // Nothing mounted here may reach the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "zr-launcher: making / private: %s\n", std::strerror(errno));
    return kCannotSetUp;
  }
  // Links (/lib -> usr/lib on merged systems) lead to a folder of the list anyway.
  for (const char* dir : {"/lib", "/lib32", "/lib64", "/libx32", "/usr/lib", "/usr/lib32",
                          "/usr/lib64", "/usr/libx32", "/usr/local/lib"}) {
    struct stat st;
    if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::mount("zr-empty", dir, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k,mode=755") !=
        0) {
      std::fprintf(stderr, "zr-launcher: mounting over %s: %s\n", dir, std::strerror(errno));
      return kCannotSetUp;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> deny;
  std::vector<std::string> refuse;
  std::string kernel;
  bool hide = false;
  bool noSysAdmin = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--enosys" && i + 1 < argc) {
      for (auto& n : SplitNames(argv[++i])) deny.push_back(std::move(n));
    } else if (arg == "--eperm" && i + 1 < argc) {
      for (auto& n : SplitNames(argv[++i])) refuse.push_back(std::move(n));
    } else if (arg == "--kernel" && i + 1 < argc) {
      kernel = argv[++i];
    } else if (arg == "--no-sys-admin") {
      noSysAdmin = true;
    } else if (arg == "--hide-libs") {
      hide = true;
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr,
                 "usage: zr-launcher [--kernel VERSION] [--enosys NAME,...] [--eperm NAME,...] "
                 "[--hide-libs] [--] PROGRAM ARGS...\n");
    return 2;
  }
  if (hide) {
    if (const int rc = HideLibraries(); rc != 0) return rc;
  }
  // Last: the filters would answer the mounts' own calls too, were they on their lists.
  if (!deny.empty()) {
    if (const int rc = DenyCalls(deny, ENOSYS, noSysAdmin); rc != 0) return rc;
  }
  if (!refuse.empty()) {
    if (const int rc = DenyCalls(refuse, EPERM, noSysAdmin); rc != 0) return rc;
  }
  // Out of the bounding set, root's capabilities after the exec lack it too.
  if (noSysAdmin && ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
    std::fprintf(stderr, "zr-launcher: dropping CAP_SYS_ADMIN: %s\n", std::strerror(errno));
    return kCannotSetUp;
  }
  // The kernel's filter after libseccomp's: those load through seccomp(2), newer than 3.10.
  if (!kernel.empty()) {
    if (const int rc = RefuseNewerThan(kernel); rc != 0) return rc;
  }
  ::execv(argv[i], argv + i);
  std::fprintf(stderr, "zr-launcher: exec %s: %s\n", argv[i], std::strerror(errno));
  return kCannotExec;
}
