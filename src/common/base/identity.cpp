/*
 * Finds out who this process is: its arguments, the name and directory taken from argument 0, and
 * the host name. The argument list is filled once, by SetProcessArgs or by the first reader from
 * /proc, whichever comes first. ProcessName and InvocationPath each keep their first result, so
 * arguments must be recorded before either runs.
 */
#include "common/base/identity.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "common/base/path.h"

namespace zendrels {
namespace {

struct SavedArgs {
  std::once_flag once;
  std::vector<std::string> args;
};

SavedArgs& Args() {
  static SavedArgs a;
  return a;
}

std::vector<std::string> ReadCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    // The kernel ends each argument with a zero byte, so "a\0\0b\0" gives "a", "" and "b"; a last
    // piece without one runs to the end.
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

void SetProcessArgs(int argc, char** argv) {
  SavedArgs& a = Args();
  std::call_once(a.once, [&] {
    for (int i = 0; i < argc; ++i) a.args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  });
}

const std::vector<std::string>& ProcessArgs() {
  SavedArgs& a = Args();
  std::call_once(a.once, [&] { a.args = ReadCmdline(); });
  return a.args;
}

const std::string& ProcessName() {
  static const std::string name =
      BaseOf(ProcessArgs().empty() ? std::string() : ProcessArgs().front());
  return name;
}

const std::string& InvocationPath() {
  static const std::string dir =
      DirOf(ProcessArgs().empty() ? std::string() : ProcessArgs().front());
  return dir;
}

std::string Hostname(const std::string& fallback) {
  static std::mutex mu;
  static std::optional<std::string> cached;
  std::lock_guard lock(mu);
  if (cached) return *cached;
  char buf[HOST_NAME_MAX + 1] = {};
  // A failed read is not cached, so the fallback never sticks.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return fallback;
  cached = buf;
  return *cached;
}

}  // namespace zendrels
