#pragma once
// The file-system watcher. Made without a source it is inert: it offers its queues and
// operations, every operation succeeds, and nothing is ever reported on the queues. Made
// with a source (inotify, or a stand-in in tests) it is live: each added path is watched
// with everything below it, changes under one added path are gathered for one polling
// interval into one change record carrying that path, and an added path whose object
// disappears is reported on the error queue with the path as the error's text.
//
// Choices a user sees: hidden entries are watched like any other; symbolic links inside
// a watched tree are reported as entries but never followed, while an added path that is
// itself a link is followed; an added path that does not exist yet is awaited from its
// nearest existing parent directory and watched once it appears.

#include <any>
#include <atomic>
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
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/base/errors.h"
#include "common/base/time.h"
#include "common/logger/logger.h"
#include "common/sync/sync.h"
#include "events/fso/watcher/source.h"

namespace zendrels::events::fso::watcher {

// The kind of a change.
enum class Op : std::uint32_t {
  kCreate = 0,
  kWrite = 1,
  kRemove = 2,
  kRename = 3,
  kChmod = 4,
  kMove = 5,
};

// "CREATE", "WRITE", ...; "???" for a value outside the table.
std::string_view String(Op op);

// The kind of change a kernel notice stands for; none for notices that are about the
// watch itself (the watched object gone, the watch dropped, the queue overflowing).
std::optional<Op> OpFromMask(std::uint32_t mask);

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
  ::zendrels::events::fso::watcher::Op Op = Op::kCreate;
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
  // Inert.
  Watcher();
  // Live on the given source.
  explicit Watcher(std::unique_ptr<EventSource> source);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Changes, in the order seen.
  Channel<::zendrels::events::fso::watcher::Event> Event{0};
  // Each error's text is the path of a watched object that has disappeared.
  Channel<Err> Error{0};
  Channel<std::monostate> Closed{0};

  // Opens the source.
  Err Init();
  // Starts reporting on a thread of the watcher's own; `interval` is the gathering
  // window (0 or less: changes read together give one record per added path).
  Err Start(std::chrono::milliseconds interval, const std::string& tag);
  // Watches an absolute path and everything below it; the path as given is the one the
  // change records and errors carry.
  Err AddRecursive(const std::string& path);
  // Stops the thread and closes the source; for good, also when called early.
  void Close();
  // At most n change records per polling interval (0 or less: no limit); the rest wait
  // for the next interval, gathered further meanwhile.
  void SetMaxEvents(int n);
  // Reports only these kinds of change (empty: all).
  void FilterOps(const std::vector<Op>& ops);

  // Directories and anchors under watch, for tests and measurements.
  std::size_t Watches() const;

 private:
  struct Root {
    std::string id;      // as added: what records and errors carry
    std::string fsPath;  // lexically clean, for matching notices
    bool present = false;
    bool vanished = false;  // a notice said the object went since the last reconcile
    bool tree = false;      // a directory whose whole tree has been put under watch
    std::optional<std::chrono::steady_clock::time_point> due;
    ::zendrels::events::fso::watcher::Op op = Op::kCreate;
  };
  using Clock = std::chrono::steady_clock;

  void run(std::stop_token stop);
  void processLocked(const std::vector<RawEvent>& batch, Clock::time_point now,
                     std::vector<std::string>& gone);
  void reconcileLocked(Root& root, bool initial, Clock::time_point now,
                       std::vector<std::string>& gone);
  void markLocked(Root& root, ::zendrels::events::fso::watcher::Op op, Clock::time_point now);
  std::vector<::zendrels::events::fso::watcher::Event> flushLocked(Clock::time_point now);
  Clock::duration nextWaitLocked(Clock::time_point now) const;
  std::size_t addTreeLocked(const std::string& dir);
  bool addDirLocked(const std::string& dir, bool follow);
  void dropTreeLocked(const std::string& dir);
  void warnOverflowLocked(const std::string& walked, Clock::time_point now);
  void forgetLocked(int wd);

  Channel<std::monostate> close{0};
  WaitGroup wg;
  mutable std::mutex mu;
  std::vector<FilterFileHookFunc> ffh;
  bool running = false;
  std::set<std::string> names;
  std::map<std::string, FileInfo> files;
  std::set<std::string> ignored;
  std::set<Op> ops;
  bool ignoreHidden = false;
  int maxEvents = 0;

  // Live state, under `mu` but for the flag that lets Close cut a long walk short.
  std::unique_ptr<EventSource> source;
  std::atomic<bool> closing{false};
  bool closed = false;
  bool opened = false;
  std::chrono::milliseconds window{0};
  std::string tag = "zendrel-plugin";
  std::vector<Root> roots;
  std::unordered_map<int, std::string> dirByWd;
  // Ordered, so that the directories below one are found as one run of the index.
  std::map<std::string, int> wdByDir;
  bool limitWarned = false;
  std::optional<Clock::time_point> overflowWarned;
  std::uint64_t overflowsUnwarned = 0;
  logger::LogPtr log;
  std::jthread loop;
};

// Inert unless `live`; a live watcher watches through inotify.
std::unique_ptr<Watcher> New(bool live = false);

}  // namespace zendrels::events::fso::watcher
