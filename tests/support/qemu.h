#pragma once
// The arm64 build's tests run here under qemu-user, which translates most of the kernel's
// interface but not all of it. A test that needs what it leaves out skips there, never on
// a native run: the emulator line of cmake/aarch64-linux-gnu.cmake sets ZR_UNDER_QEMU.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace zendrels::testing {

inline bool UnderQemu() {
  const char* v = std::getenv("ZR_UNDER_QEMU");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// Whether a program of this build can start another (itself included): under qemu-user
// only when binfmt_misc hands such programs to qemu, since qemu leaves exec to the host
// kernel, which refuses a foreign ELF otherwise.
inline bool CanExecOwnPrograms() {
  if (!UnderQemu()) return true;
  std::string state;
  std::getline(std::ifstream("/proc/sys/fs/binfmt_misc/qemu-aarch64"), state);
  return state == "enabled";
}

}  // namespace zendrels::testing
