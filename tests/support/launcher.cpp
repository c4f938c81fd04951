// Starts a program in the conditions of an older or a foreign host, for whole-process tests:
//   zr-launcher [--enosys NAME,NAME...] [--hide-libs] [--] PROGRAM ARGS...
// --enosys   a seccomp filter answers ENOSYS to the named system calls, as a kernel that
//            predates them does; the filter holds for PROGRAM and everything it starts.
// --hide-libs  a private mount namespace with empty folders over every shared-library
//            folder, so PROGRAM sees no C library, loader or other shared object.
// Exits 77 when this host cannot set up the conditions (no permission), 127 when PROGRAM
// cannot be executed, and otherwise becomes PROGRAM.

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

int DenyCalls(const std::vector<std::string>& names) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    std::fprintf(stderr, "zr-launcher: seccomp_init failed\n");
    return kCannotSetUp;
  }
  for (const auto& name : names) {
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) {
      std::fprintf(stderr, "zr-launcher: no system call named %s here\n", name.c_str());
      seccomp_release(ctx);
      return 2;
    }
    const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0);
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
  bool hide = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--enosys" && i + 1 < argc) {
      for (auto& n : SplitNames(argv[++i])) deny.push_back(std::move(n));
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
                 "usage: zr-launcher [--enosys NAME,NAME...] [--hide-libs] [--] PROGRAM ARGS...\n");
    return 2;
  }
  if (hide) {
    if (const int rc = HideLibraries(); rc != 0) return rc;
  }
  // Last: the filter would answer the mounts' own calls too, were they on its list.
  if (!deny.empty()) {
    if (const int rc = DenyCalls(deny); rc != 0) return rc;
  }
  ::execv(argv[i], argv + i);
  std::fprintf(stderr, "zr-launcher: exec %s: %s\n", argv[i], std::strerror(errno));
  return kCannotExec;
}
