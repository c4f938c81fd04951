#include "common/base/replace.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/unique_fd.h"

namespace zendrels {

PendingFile::~PendingFile() {
  if (!renamed_) ::unlinkat(dirFd_, name_.c_str(), 0);
}

int PendingFile::RenameOver(const std::string& target) {
  if (::renameat(dirFd_, name_.c_str(), dirFd_, target.c_str()) != 0) return errno;
  renamed_ = true;
  return 0;
}

int SyncFolder(int dirFd) {
  return ::fsync(dirFd) == 0 ? 0 : errno;
}

int SyncFolder(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return errno;
  return SyncFolder(d.get());
}

}  // namespace zendrels
