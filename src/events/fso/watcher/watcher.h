#pragma once
// The file-system watcher. This platform has no change notification the plugin uses, so
// the watcher is inert: it offers its queues and operations, every operation succeeds,
// and nothing is ever reported on the queues. Consumers are written against the queues
// regardless, so they need no change once a working watcher exists.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/errors.h"
#include "common/base/time.h"
#include "common/sync/sync.h"

namespace zendrels::events::fso::watcher {

// The kind of a change.
enum class Op : std::uint32_t {
  Create = 0,
  Write = 1,
  Remove = 2,
  Rename = 3,
  Chmod = 4,
  Move = 5,
};

// "CREATE", "WRITE", ...; "???" for a value outside the table.
std::string_view String(Op op);

// What the system knows of one file.
struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  Time modTime;
  bool isDir = false;
  std::any sys;  // platform data
};

// One reported change.
struct Event {
  ::zendrels::events::fso::watcher::Op Op = Op::Create;
  std::string Path;
  std::optional<FileInfo> Info;

  // These forward to the file information; without one they give zero values.
  bool IsDir() const { return Info && Info->isDir; }
  Time ModTime() const { return Info ? Info->modTime : Time{}; }
  std::uint32_t Mode() const { return Info ? Info->mode : 0; }
  std::string Name() const { return Info ? Info->name : std::string(); }
  std::int64_t Size() const { return Info ? Info->size : 0; }
  std::any Sys() const { return Info ? Info->sys : std::any(); }

  // `FILE "a.txt" WRITE [/tmp/a.txt]`; "???" without file information.
  std::string String() const;
};

// Given a file's information and its path; an error keeps the file out of the watch.
using FilterFileHookFunc = std::function<Err(const FileInfo&, const std::string&)>;

class Watcher {
 public:
  Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Changes, in the order seen.
  Channel<::zendrels::events::fso::watcher::Event> Event{0};
  // Each error's text is the path of a watched object that has disappeared.
  Channel<Err> Error{0};
  Channel<std::monostate> Closed{0};

  Err Init();
  Err Start(std::chrono::milliseconds interval, const std::string& tag);
  Err AddRecursive(const std::string& path);
  void Close();
  void SetMaxEvents(int n);
  void FilterOps(const std::vector<Op>& ops);

 private:
  Channel<std::monostate> close{0};
  WaitGroup wg;
  std::mutex mu;
  std::vector<FilterFileHookFunc> ffh;
  bool running = false;
  std::set<std::string> names;
  std::map<std::string, FileInfo> files;
  std::set<std::string> ignored;
  std::set<Op> ops;
  bool ignoreHidden = false;
  int maxEvents = 0;
};

std::unique_ptr<Watcher> New();

}  // namespace zendrels::events::fso::watcher
