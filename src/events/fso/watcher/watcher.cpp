#include "events/fso/watcher/watcher.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/base/format.h"
#include "common/base/path.h"

namespace zendrels::events::fso::watcher {
namespace {

// What every watched directory reports. IN_CLOSE_WRITE is left out: each write already
// gives IN_MODIFY, and gathering would fold the two into one record anyway.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The longest the reader waits without a reason: it bounds every wait, even though the
// source's wake already ends it early on Close.
constexpr std::chrono::milliseconds kMaxWait{1000};

// Reads taken back to back while the source says more is ready: enough to empty the
// kernel's default queue (16384 notices) in one go, yet a flood that never stops still
// lets the gathered records out and the stop be seen between rounds.
constexpr int kDrainReads = 16;

// Overflows after a warned one are only counted for this long; the next warning says how
// many there were.
constexpr std::chrono::seconds kOverflowWarnEvery{60};

// `path` is `base` or lies below it.
bool Under(std::string_view path, std::string_view base) {
  if (base == "/") return !path.empty() && path.front() == '/';
  return path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || path[base.size()] == '/');
}

std::string Join(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  return dir == "/" ? dir + name : dir + "/" + name;
}

std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.name = path == "/" ? "/" : path.substr(path.find_last_of('/') + 1);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.modTime = Time{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  info.isDir = S_ISDIR(st.st_mode);
  return info;
}

}  // namespace

std::string_view String(Op op) {
  static constexpr std::string_view kNames[] = {"CREATE", "WRITE", "REMOVE",
                                                "RENAME", "CHMOD", "MOVE"};
  const auto i = static_cast<std::uint32_t>(op);
  return i < std::size(kNames) ? kNames[i] : "???";
}

std::optional<Op> OpFromMask(std::uint32_t mask) {
  // The object a watch is on going away is the watch's own business (the parent's
  // directory notice reports the change itself), as are the kernel's own notices.
  if (mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    return std::nullopt;
  }
  if (mask & IN_CREATE) return Op::kCreate;
  if (mask & IN_DELETE) return Op::kRemove;
  if (mask & IN_MOVED_FROM) return Op::kRename;
  if (mask & IN_MOVED_TO) return Op::kMove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return Op::kWrite;
  if (mask & IN_ATTRIB) return Op::kChmod;
  return std::nullopt;
}

std::string Event::String() const {
  if (!Info) return "???";
  return Sprintf("%s %q %s [%s]", Info->isDir ? "DIRECTORY" : "FILE", Info->name,
                 watcher::String(Op), Path);
}

Watcher::Watcher() {
  wg.Add(1);
}

Watcher::Watcher(std::unique_ptr<EventSource> src) : Watcher() {
  source = std::move(src);
  log = logger::Get();
}

Watcher::~Watcher() {
  Close();
}

// Without a source nothing is set up, started or watched; each step reports success so
// the pipeline around the watcher runs as it would with a live one.
Err Watcher::Init() {
  std::lock_guard lock(mu);
  if (!source || closed || opened) return nullptr;
  Err err = source->Open();
  opened = err == nullptr;
  return err;
}

Err Watcher::Start(std::chrono::milliseconds interval, const std::string& t) {
  std::lock_guard lock(mu);
  if (!source || closed || running || !opened) return nullptr;
  window = interval;
  tag = t;
  running = true;
  loop = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  return nullptr;
}

Err Watcher::AddRecursive(const std::string& path) {
  if (!source) return nullptr;
  const std::string given = path.empty() ? "/" : path;
  if (given.front() != '/') return Errorf("fso path %q is not absolute; not watched", path);
  std::string clean = CleanPath(given);
  std::vector<std::string> gone;
  std::lock_guard lock(mu);
  if (closed || !opened) return nullptr;
  Root root;
  root.id = path;
  root.fsPath = std::move(clean);
  roots.push_back(std::move(root));
  reconcileLocked(roots.back(), /*initial=*/true, Clock::now(), gone);
  return nullptr;
}

void Watcher::Close() {
  closing = true;
  std::jthread reader;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    reader = std::move(loop);
  }
  if (reader.joinable()) {
    reader.request_stop();
    reader.join();
  }
  std::lock_guard lock(mu);
  if (source) source->Close();
  dirByWd.clear();
  wdByDir.clear();
}

void Watcher::SetMaxEvents(int n) {
  std::lock_guard lock(mu);
  maxEvents = n;
}

void Watcher::FilterOps(const std::vector<Op>& list) {
  std::lock_guard lock(mu);
  ops = std::set<Op>(list.begin(), list.end());
}

std::size_t Watcher::Watches() const {
  std::lock_guard lock(mu);
  return dirByWd.size();
}

void Watcher::run(std::stop_token stop) {
  std::stop_callback wake(stop, [this] { source->Wake(); });
  std::vector<RawEvent> batch;
  bool readFailed = false;
  while (!stop.stop_requested()) {
    Clock::duration wait;
    {
      std::lock_guard lock(mu);
      wait = nextWaitLocked(Clock::now());
    }
    batch.clear();
    bool more = false;
    Err err = source->Read(std::chrono::ceil<std::chrono::milliseconds>(wait), batch, more);
    // Whatever else is ready is taken now, but a stop ends the drain at once: it may have
    // come because the reader is needed no longer, however busy the tree is.
    for (int reads = 1; !err && more && reads < kDrainReads && !stop.stop_requested(); ++reads) {
      err = source->Read(std::chrono::milliseconds(0), batch, more);
    }
    if (stop.stop_requested()) return;
    if (err) {
      // A source that cannot be read stays broken; say so once and keep only the
      // gathered records going until the generation ends.
      if (!readFailed) log->Warn(tag, "fso watcher stopped reading changes: %v", err);
      readFailed = true;
      if (!SleepFor(kMaxWait, stop)) return;
    }
    std::vector<std::string> gone;
    std::vector<::zendrels::events::fso::watcher::Event> changes;
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      processLocked(batch, now, gone);
      changes = flushLocked(now);
    }
    for (auto& path : gone) {
      if (Error.Put(MakeError(path), stop) != ChanStatus::kOk) return;
    }
    for (auto& change : changes) {
      if (Event.Put(std::move(change), stop) != ChanStatus::kOk) return;
    }
  }
}

void Watcher::processLocked(const std::vector<RawEvent>& batch, Clock::time_point now,
                            std::vector<std::string>& gone) {
  bool structural = false;
  bool overflow = false;
  for (const RawEvent& ev : batch) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    const auto dirIt = dirByWd.find(ev.wd);
    if (dirIt == dirByWd.end()) continue;  // a watch already let go
    const std::string dir = dirIt->second;
    if (ev.mask & IN_IGNORED) {
      forgetLocked(ev.wd);
      structural = true;
      continue;
    }
    const std::string path = Join(dir, ev.name);
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    const bool self = ev.name.empty();
    const bool leaves = (ev.mask & (IN_DELETE | IN_MOVED_FROM)) ||
                        (self && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)));

    if (isDir && (ev.mask & IN_MOVED_FROM)) {
      dropTreeLocked(path);
      structural = true;
    }
    if (isDir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // Only directories inside a watched tree are followed down; an anchor's other
      // entries are none of our business.
      for (const Root& root : roots) {
        if (root.tree && Under(path, root.fsPath)) {
          addTreeLocked(path);
          break;
        }
      }
      structural = true;
    }
    if (self && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) structural = true;

    const auto op = OpFromMask(ev.mask);
    for (Root& root : roots) {
      if (Under(path, root.fsPath)) {
        if (path == root.fsPath && leaves) {
          root.vanished = true;
          structural = true;
          continue;
        }
        if (op && (ops.empty() || ops.count(*op))) markLocked(root, *op, now);
        if (path == root.fsPath && (ev.mask & (IN_CREATE | IN_MOVED_TO))) structural = true;
      } else if (Under(root.fsPath, path)) {
        structural = true;  // something on the way to an added path changed
      }
    }
  }
  if (overflow) {
    // Anything may have been missed, new directories included: look at every added path
    // again and report each once.
    std::string walked;
    for (Root& root : roots) {
      if (root.tree) addTreeLocked(root.fsPath);
      markLocked(root, root.due ? root.op : Op::kWrite, now);
      walked += walked.empty() ? Sprintf("%q", root.id) : Sprintf(", %q", root.id);
    }
    structural = true;
    warnOverflowLocked(walked, now);
  }
  if (structural) {
    for (Root& root : roots) reconcileLocked(root, /*initial=*/false, now, gone);
  }
}

void Watcher::warnOverflowLocked(const std::string& walked, Clock::time_point now) {
  // Without this line nobody could tell that changes were missed and a walk stood in for
  // them; a storm that overflows again and again still gives one line a minute.
  if (overflowWarned && now < *overflowWarned + kOverflowWarnEvery) {
    ++overflowsUnwarned;
    return;
  }
  const std::string since =
      overflowsUnwarned > 0
          ? Sprintf(" (%v more overflows since the last warning)", overflowsUnwarned)
          : std::string();
  log->Warn(tag,
            "fso notice queue overflowed (fs.inotify.max_queued_events): changes may have been "
            "missed, so %s was walked again and its event sent%s",
            walked, since);
  overflowWarned = now;
  overflowsUnwarned = 0;
}

void Watcher::reconcileLocked(Root& root, bool initial, Clock::time_point now,
                              std::vector<std::string>& gone) {
  struct stat st;
  // The added path itself is followed when it is a link: it is what the user named.
  const bool exists = ::stat(root.fsPath.c_str(), &st) == 0;
  if (!initial && root.present && (root.vanished || !exists)) {
    // Its removal is reported instead of the changes gathered before it.
    root.due.reset();
    gone.push_back(root.id);
    root.present = false;
    // Watches left on a directory that moved away would report it under the old name.
    if (root.tree) dropTreeLocked(root.fsPath);
    root.tree = false;
  }
  root.vanished = false;
  if (exists) {
    if (!root.present && !initial) markLocked(root, Op::kCreate, now);
    root.present = true;
    if (S_ISDIR(st.st_mode)) {
      if (!root.tree || !wdByDir.count(root.fsPath)) {
        addTreeLocked(root.fsPath);
        root.tree = true;
      }
      return;
    }
    // A file is seen through its directory, which also sees it removed and made again.
    if (!wdByDir.count(Parent(root.fsPath))) addDirLocked(Parent(root.fsPath), true);
    return;
  }
  root.present = false;
  // Await it from the nearest directory that exists; each step down re-runs this.
  for (std::string up = Parent(root.fsPath);; up = Parent(up)) {
    if (::stat(up.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!wdByDir.count(up)) addDirLocked(up, true);
      return;
    }
    if (up == "/") return;
  }
}

void Watcher::markLocked(Root& root, Op op, Clock::time_point now) {
  root.op = op;
  if (!root.due) root.due = now + std::max(window, std::chrono::milliseconds(0));
}

std::vector<Event> Watcher::flushLocked(Clock::time_point now) {
  std::vector<::zendrels::events::fso::watcher::Event> out;
  for (Root& root : roots) {
    if (!root.due || *root.due > now) continue;
    if (maxEvents > 0 && out.size() >= static_cast<std::size_t>(maxEvents)) {
      root.due = now + std::max(window, std::chrono::milliseconds(1));
      continue;
    }
    root.due.reset();
    out.push_back(::zendrels::events::fso::watcher::Event{root.op, root.id, Stat(root.fsPath)});
  }
  return out;
}

Watcher::Clock::duration Watcher::nextWaitLocked(Clock::time_point now) const {
  Clock::duration wait = kMaxWait;
  for (const Root& root : roots) {
    if (root.due) wait = std::min(wait, std::max(Clock::duration::zero(), *root.due - now));
  }
  return wait;
}

std::size_t Watcher::addTreeLocked(const std::string& top) {
  std::size_t added = 0;
  std::vector<std::string> pending{top};
  bool first = true;
  while (!pending.empty() && !closing) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    // Below the added path nothing is followed: a link to a directory is only an entry.
    if (!addDirLocked(dir, first)) {
      first = false;
      continue;
    }
    first = false;
    ++added;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      bool sub = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        sub = ::lstat(Join(dir, std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (sub) pending.push_back(Join(dir, std::string(name)));
    }
    ::closedir(d);
  }
  return added;
}

bool Watcher::addDirLocked(const std::string& dir, bool follow) {
  const int wd = source->AddWatch(dir, kMask | (follow ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) {
    if (wd == -ENOSPC && !limitWarned) {
      limitWarned = true;
      log->Warn(tag,
                "fso watch limit reached at %q: the kernel allows %v watches per user "
                "(fs.inotify.max_user_watches); changes there and below are not seen",
                dir, source->WatchLimit());
    }
    return false;
  }
  // A directory renamed in place keeps its descriptor: the new name wins.
  if (auto it = dirByWd.find(wd); it != dirByWd.end() && it->second != dir) {
    if (auto old = wdByDir.find(it->second); old != wdByDir.end() && old->second == wd) {
      wdByDir.erase(old);
    }
  }
  dirByWd[wd] = dir;
  wdByDir[dir] = wd;
  return true;
}

void Watcher::dropTreeLocked(const std::string& top) {
  // The index is ordered by path, so a tree is the directory itself and one run of the
  // paths that begin with "top/": a rename costs the size of the moved tree, not the
  // number of directories watched.
  std::vector<int> wds;
  if (top == "/") {
    for (const auto& [dir, wd] : wdByDir) wds.push_back(wd);
  } else {
    if (auto it = wdByDir.find(top); it != wdByDir.end()) wds.push_back(it->second);
    const std::string prefix = top + "/";
    for (auto it = wdByDir.lower_bound(prefix);
         it != wdByDir.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      wds.push_back(it->second);
    }
  }
  for (int wd : wds) {
    source->RemoveWatch(wd);
    forgetLocked(wd);
  }
}

void Watcher::forgetLocked(int wd) {
  const auto it = dirByWd.find(wd);
  if (it == dirByWd.end()) return;
  if (auto back = wdByDir.find(it->second); back != wdByDir.end() && back->second == wd) {
    wdByDir.erase(back);
  }
  dirByWd.erase(it);
}

std::unique_ptr<Watcher> New(bool live) {
  if (live) return std::make_unique<Watcher>(NewInotifySource());
  return std::make_unique<Watcher>();
}

}  // namespace zendrels::events::fso::watcher
