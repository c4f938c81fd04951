#pragma once
// Which file a name stood for, and in which state, when it was last read: what lets the
// service watcher keep what it read of a file (or a folder's listing) until the file
// changes.

#include <sys/stat.h>

#include <cstdint>

#include "common/base/time.h"

namespace zendrels::events::service {

struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeSec = 0, mtimeNsec = 0;
  std::int64_t ctimeSec = 0, ctimeNsec = 0;

  static FileIdentity Of(const struct stat& st) {
    FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;
    return id;
  }

  // Whether a later change is bound to show in the times. The file system stamps changes
  // with a coarse clock: a second change within the same tick as the one stamped, made
  // after the file was read, would leave every member as it was. Only once the stamps are
  // older than a margin, as seen at `now`, can any further change be told apart; until then
  // what was read must not be trusted beyond this one use. A stamp in the future (a clock
  // set back) is never settled.
  bool SettledBy(const Time& now) const {
    constexpr std::int64_t kMarginSec = 2;
    const std::int64_t latest = ctimeSec > mtimeSec ? ctimeSec : mtimeSec;
    return latest + kMarginSec < now.unix_sec;
  }

  bool operator==(const FileIdentity&) const = default;
};

}  // namespace zendrels::events::service
