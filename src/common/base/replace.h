#pragma once
// Replacing a file so that a reader, a crash or a failed write never meets half of it: the
// new content goes to a temporary name in the same folder and takes the old name only by
// a rename once it is whole on the disk.

#include <fcntl.h>

#include <string>
#include <utility>

namespace zendrels {

// The temporary name of a file being written; the caller creates, writes and syncs it.
// It is removed on every way out but a successful RenameOver, so a failed or abandoned
// write leaves the old file as it was and nothing beside it.
class PendingFile {
 public:
  // name (relative to the folder dirFd, or any path with AT_FDCWD) must already exist or
  // be about to be created by the caller; the folder descriptor must outlive this.
  explicit PendingFile(std::string name, int dirFd = AT_FDCWD)
      : dirFd_(dirFd), name_(std::move(name)) {}
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Puts the file in target's place (in the same folder): 0, or the errno of the rename,
  // the temporary name then still due for removal.
  int RenameOver(const std::string& target);

 private:
  int dirFd_;
  std::string name_;
  bool renamed_ = false;
};

// Makes a rename in the folder durable; a failure is the caller's to ignore or report
// (the content is in place either way): 0 or errno.
int SyncFolder(const std::string& dir);
int SyncFolder(int dirFd);

}  // namespace zendrels
