#pragma once
// Where the live watcher gets its change notices from: the kernel's inotify interface, or
// an in-memory stand-in that tests feed by hand. The interface speaks inotify's own words
// (watch descriptors, IN_* masks) because that is the one notification mechanism the
// watcher is written for; the stand-in only has to imitate it.

#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"

namespace zendrels::events::fso::watcher {

// One notice as the kernel reports it: `name` is the entry inside the watched directory
// (empty when the notice is about the watched object itself).
struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;
};

class EventSource {
 public:
  virtual ~EventSource() = default;

  virtual Err Open() = 0;
  // The watch descriptor, or minus the errno of the refusal (-ENOSPC when the per-user
  // limit of watches is reached).
  virtual int AddWatch(const std::string& path, std::uint32_t mask) = 0;
  virtual void RemoveWatch(int wd) = 0;
  // Waits up to `timeout` for notices, or until Wake, and appends what one read of the
  // source gives. `more` says that the source may hold further notices ready at once; the
  // caller decides whether to take them now.
  virtual Err Read(std::chrono::milliseconds timeout, std::vector<RawEvent>& out, bool& more) = 0;
  // Ends a Read under way (or the next one) early; safe from any thread.
  virtual void Wake() = 0;
  virtual void Close() = 0;
  // The most watches one user may hold, for the warning when it is reached.
  virtual std::int64_t WatchLimit() const = 0;
};

// The notices of one inotify read, appended to out. A notice whose name runs past the end
// of the read cannot have come whole from the kernel: it and what follows are replaced by
// one IN_Q_OVERFLOW notice, so that the watcher looks at everything again rather than
// trusting bytes it cannot place. A name ends at its first NUL (the kernel pads names).
void DecodeInotify(std::string_view read, std::vector<RawEvent>& out);

// The kernel's source: one inotify descriptor and one eventfd to wake the reader, both
// owned and closed by the object.
std::unique_ptr<EventSource> NewInotifySource();

}  // namespace zendrels::events::fso::watcher
