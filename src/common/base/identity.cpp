/*
 * Tells the running process about itself: its arguments, the name and directory taken from the
 * first argument, and the host name. One once-flag guards the argument list, so whichever of
 * SetProcessArgs and ProcessArgs runs first fills it for good. SetProcessArgs must therefore come
 * before any call that reads the arguments, name or path; later it does nothing. Name and path are
 * computed on first use and then kept.
 */
#include "common/base/identity.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace zendrels {
namespace {

struct processArgs {
  std::once_flag once;
  std::vector<std::string> args;
};

processArgs& Args() {
  static processArgs a;
  return a;
}

// Splits at NUL bytes and keeps empty arguments; an unreadable file gives an empty list.
std::vector<std::string> ReadCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

// Lexical clean-up of a path: collapses repeated slashes, drops "." elements and
// resolves ".." against the element before it where there is one.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../b" becomes "b", but a leading ".." in a relative path has nothing to cancel and
      // stays: "../../a" is unchanged.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // Nothing lies above the root, so "/../a" becomes "/a".
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

namespace identity_detail {

std::string BaseOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // The slash is kept so that "/app" yields "/"; without it the empty text would become ".", the
  // result for a bare "app".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

}  // namespace identity_detail

void SetProcessArgs(int argc, char** argv) {
  processArgs& a = Args();
  std::call_once(a.once, [&] {
    for (int i = 0; i < argc; ++i) a.args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  });
}

const std::vector<std::string>& ProcessArgs() {
  processArgs& a = Args();
  std::call_once(a.once, [&] { a.args = ReadCmdline(); });
  return a.args;
}

const std::string& ProcessName() {
  static const std::string name =
      identity_detail::BaseOf(ProcessArgs().empty() ? std::string() : ProcessArgs().front());
  return name;
}

const std::string& InvocationPath() {
  static const std::string dir =
      identity_detail::DirOf(ProcessArgs().empty() ? std::string() : ProcessArgs().front());
  return dir;
}

std::string Hostname(const std::string& fallback) {
  static std::mutex mu;
  static std::optional<std::string> cached;
  std::lock_guard lock(mu);
  if (cached) return *cached;
  char buf[HOST_NAME_MAX + 1] = {};
  // A failure is not cached: this caller gets its own fallback and the next call asks the system
  // again.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return fallback;
  cached = buf;
  return *cached;
}

}  // namespace zendrels
