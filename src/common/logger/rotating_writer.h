#pragma once
// A log file that rotates itself by size. Rotated files ("backups") are named
//   <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>
// with the rotation time in UTC, and a background task of the writer trims them by count
// and age and gzips the rest to <backup>.gz.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/errors.h"
#include "common/base/io.h"
#include "common/base/unique_fd.h"

namespace zendrels::logger {

struct RotatingOptions {
  std::string filename;
  // A write that would take the file beyond this many bytes rotates it first; a single
  // write longer than this is refused.
  std::int64_t max_bytes = 0;
  std::int64_t max_backups = 0;   // backups kept; 0 keeps all
  std::int64_t max_age_days = 0;  // backups older than this are removed; 0 keeps all
  bool compress = true;
};

class RotatingWriter final : public WriteCloser {
 public:
  explicit RotatingWriter(RotatingOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends data in one piece, opening or rotating the file first as needed.
  Err Write(std::string_view data) override;
  // Closes the file and stops the background task, abandoning unfinished trimming and
  // compression (the next opening of the file picks it up again). A later Write reopens.
  Err Close() override;

  // Blocks until the background task has nothing queued or running; false on time-out.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  Err openExistingOrNew(std::size_t write_len);
  Err openNew();
  Err rotate();
  std::string backupName();
  void requestMill();
  void millLoop(std::stop_token stop);
  void millOnce(const std::stop_token& stop);

  const RotatingOptions options_;

  std::mutex mu_;  // guards everything below up to the mill state
  UniqueFd fd_;
  std::int64_t size_ = 0;
  std::chrono::system_clock::time_point last_backup_{};
  std::jthread mill_;

  // Guards which backups exist: taken by a rotation while it trims and renames, and by
  // the background task while it trims and while it creates or renames a .gz.
  std::mutex files_mu_;

  std::mutex mill_mu_;  // guards the mill state
  std::condition_variable_any mill_cv_;
  std::condition_variable idle_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
};

namespace rotating_detail {

// The time text of a backup name, e.g. "2024-03-05T07-08-09.010".
std::string BackupTimeText(std::chrono::system_clock::time_point t);
// Parses a backup time text; false when it is not exactly of that form.
bool ParseBackupTime(std::string_view text, std::chrono::system_clock::time_point& out);

}  // namespace rotating_detail

}  // namespace zendrels::logger
