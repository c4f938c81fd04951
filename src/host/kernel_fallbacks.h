#pragma once
// What an older kernel or a hardened parent takes from the program, and the ways around it
// that need setting up before anything else runs.

#include <string_view>

#include "common/logger/logger.h"

namespace zendrels::host {

// A parent's system call filter that refuses clone3 with EPERM (container runtimes'
// default profiles before 2021, systemd's SystemCallFilter= before it knew the call) makes
// the C library's thread start fail: it falls back to clone only on ENOSYS. Under such a
// filter this installs one of our own that answers ENOSYS for clone3; of two filters
// with the same action the newer one's answer counts. It holds for the whole process and
// the programs it runs, which fall back to clone in the same way. Installing needs
// no_new_privs or CAP_SYS_ADMIN: without the capability, no_new_privs is set, which only
// stops set-user-ID programs among those run (none is) from gaining privileges. Must run
// before the first thread starts; a refusal is remembered and start-up goes on.
void InstallClone3Fallback();

// Says once what this kernel or host lacks that the program works around or goes without:
// the clone3 fallback above, and no getrandom (random ids then come from /dev/urandom).
void ReportKernelGaps(const logger::LogPtr& log, std::string_view tag);

}  // namespace zendrels::host
