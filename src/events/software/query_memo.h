#pragma once
// The package programs print nothing new unless the package database changed, and the
// query is by far the dearest part of a snapshot (a child process walking the whole
// database). The memo keeps the programs' answers of the last complete snapshot together
// with the database's identity at the time, and hands them out again while that identity
// holds and the answers are younger than their maximum age.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/base/errors.h"

namespace zendrels::events::software {

// What the file system shows of the package database: for every path its inode, size and
// times, and for a folder also those of every entry in it (dpkg's journal of pending
// updates, rpm's database files). A missing path is part of the identity too.
struct DatabaseIdentity {
  struct Item {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Item&) const = default;
  };
  std::vector<Item> items;

  // False when none of the paths exists: the programs' answers then hang on nothing the
  // memo could watch.
  bool Watchable() const;
  bool operator==(const DatabaseIdentity&) const = default;
};

DatabaseIdentity ReadDatabaseIdentity(const std::vector<std::string>& paths);

// The answers of the last complete snapshot. Shared by the watcher and its collector, so
// every member is taken under one lock.
class PackageQueryMemo {
 public:
  using Clock = std::chrono::steady_clock;
  using Runner = std::function<Result<std::string>(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::stop_token stop, bool& completed)>;

  PackageQueryMemo(std::vector<std::string> database, Clock::duration maxAge);

  // Starts a snapshot: reads the database's identity now, before any program runs, so a
  // change made while they run is seen by the next snapshot. Answers kept under another
  // identity, or older than the maximum age, are dropped.
  void Begin();

  // The program's answer: the kept one while the database has not changed, else the
  // program's own. `completed` tells whether the program ran to its end (an exit status
  // of its own, success or not); only such answers are kept.
  Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                          std::stop_token stop, const Runner& run);

  // The snapshot succeeded: its answers are kept for the next ones. A failed or stopped
  // snapshot keeps nothing new, so its successor asks the programs again.
  void Commit();

  // How many programs were started since the memo was made; for tests and benchmarks.
  std::uint64_t ProgramsRun() const;

 private:
  using Key = std::pair<std::string, std::vector<std::string>>;

  const std::vector<std::string> database_;
  const Clock::duration maxAge_;
  mutable std::mutex mu_;
  DatabaseIdentity identity_;  // of the kept answers
  Clock::time_point takenAt_{};
  std::map<Key, Result<std::string>> kept_;
  bool valid_ = false;        // kept_ holds a complete snapshot's answers
  DatabaseIdentity current_;  // read by Begin
  bool reuse_ = false;        // this snapshot may use kept_
  std::map<Key, Result<std::string>> fresh_;
  std::uint64_t programsRun_ = 0;
};

}  // namespace zendrels::events::software
