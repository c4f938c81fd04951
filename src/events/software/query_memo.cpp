/*
 * Decides whether a package program must run or its earlier answer will do, by comparing what stat
 * shows of the database paths. A snapshot calls Begin, then Run for its programs, then Commit if
 * it succeeded. Begin settles reuse for the whole snapshot, Run gathers answers in fresh_, and
 * Commit turns them into kept_; without a Commit the next Begin throws fresh_ away.
 */
#include "events/software/query_memo.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace zendrels::events::software {
namespace {

// Any failure of stat, not only a missing file, gives an item with present false and zeros for the
// rest.
DatabaseIdentity::Item itemOf(std::string path, struct stat* seen = nullptr) {
  DatabaseIdentity::Item item;
  struct stat st {};
  // stat, not lstat: rpm's folder is often a link to where the database really lives.
  if (::stat(path.c_str(), &st) == 0) {
    item.present = true;
    item.dev = st.st_dev;
    item.ino = st.st_ino;
    item.size = st.st_size;
    item.mtimeNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    item.ctimeNs =
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    if (seen != nullptr) *seen = st;
  }
  item.path = std::move(path);
  return item;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool DatabaseIdentity::Watchable() const {
  return std::any_of(items.begin(), items.end(), [](const Item& i) { return i.present; });
}

DatabaseIdentity ReadDatabaseIdentity(const std::vector<std::string>& paths) {
  DatabaseIdentity id;
  for (const std::string& path : paths) {
    struct stat st {};
    id.items.push_back(itemOf(path, &st));
    if (!id.items.back().present || !S_ISDIR(st.st_mode)) continue;
    // A folder's own times move when entries come and go, not when one is rewritten in
    // place (a database file, a journal entry), so every entry counts by itself.
    std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
    if (!d) continue;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    d.reset();
    // readdir promises no order, while identities are compared item by item; unsorted, an
    // unchanged folder could look changed.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) id.items.push_back(itemOf(path + "/" + name));
  }
  return id;
}

PackageQueryMemo::PackageQueryMemo(std::vector<std::string> database, Clock::duration maxAge)
    : database_(std::move(database)), maxAge_(maxAge) {}

void PackageQueryMemo::Begin() {
  DatabaseIdentity now = ReadDatabaseIdentity(database_);
  const Clock::time_point at = Clock::now();
  std::lock_guard lock(mu_);
  current_ = std::move(now);
  fresh_.clear();
  // With a maximum age of one hour, answers taken at 0:00 are reused at 0:59 but no longer at
  // 1:00, since the age must stay below the limit.
  reuse_ = valid_ && current_.Watchable() && current_ == identity_ && at - takenAt_ < maxAge_;
  if (!reuse_) {
    kept_.clear();
    valid_ = false;
  }
}

Result<std::string> PackageQueryMemo::Run(const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::stop_token stop, const Runner& run) {
  Key key(program, args);
  {
    std::lock_guard lock(mu_);
    if (reuse_) {
      auto it = kept_.find(key);
      if (it != kept_.end()) {
        // Commit replaces kept_ with fresh_, so a reused answer has to be carried over or the next
        // snapshot would not find it.
        fresh_.insert_or_assign(std::move(key), it->second);
        return it->second;
      }
    }
    ++programsRun_;
  }
  bool completed = false;
  // Called without the lock, so a slow program does not block other users of the memo.
  Result<std::string> got = run(program, args, std::move(stop), completed);
  std::lock_guard lock(mu_);
  // An answer with a failing exit status is kept too, and is handed out again as the same error.
  if (completed) fresh_.insert_or_assign(std::move(key), got);
  return got;
}

void PackageQueryMemo::Commit() {
  const Clock::time_point at = Clock::now();
  std::lock_guard lock(mu_);
  // Begin has already cleared valid_ in this case, so returning here makes the next snapshot run
  // the programs again.
  if (!current_.Watchable()) return;
  // Reused answers keep the age of the run that gave them, so the hourly run still comes.
  if (!reuse_) takenAt_ = at;
  identity_ = current_;
  kept_ = std::move(fresh_);
  fresh_.clear();
  valid_ = true;
}

std::uint64_t PackageQueryMemo::ProgramsRun() const {
  std::lock_guard lock(mu_);
  return programsRun_;
}

}  // namespace zendrels::events::software
