#include "events/fso/watcher/watcher.h"

#include "common/base/format.h"

namespace zendrels::events::fso::watcher {

std::string_view String(Op op) {
  static constexpr std::string_view kNames[] = {"CREATE", "WRITE", "REMOVE",
                                                "RENAME", "CHMOD", "MOVE"};
  const auto i = static_cast<std::uint32_t>(op);
  return i < std::size(kNames) ? kNames[i] : "???";
}

std::string Event::String() const {
  if (!Info) return "???";
  return Sprintf("%s %q %s [%s]", Info->isDir ? "DIRECTORY" : "FILE", Info->name,
                 watcher::String(Op), Path);
}

Watcher::Watcher() {
  wg.Add(1);
}

// Nothing to set up, start or watch on this platform; each step reports success so the
// pipeline around the watcher runs as it would with a working one.
Err Watcher::Init() {
  return nullptr;
}
Err Watcher::Start(std::chrono::milliseconds, const std::string&) {
  return nullptr;
}
Err Watcher::AddRecursive(const std::string&) {
  return nullptr;
}
void Watcher::Close() {}
void Watcher::SetMaxEvents(int) {}
void Watcher::FilterOps(const std::vector<Op>&) {}

std::unique_ptr<Watcher> New() {
  return std::make_unique<Watcher>();
}

}  // namespace zendrels::events::fso::watcher
