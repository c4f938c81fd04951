/*
 * Turns the kernel's inotify byte stream into RawEvent records for the watcher. Open has to
 * succeed before watches can be added; Read then polls the inotify descriptor and an eventfd side
 * by side, so a Wake from another thread ends its wait. DecodeInotify appends to the caller's
 * list, so several reads can build one batch.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string_view>

#include "common/base/format.h"
#include "common/base/io.h"
#include "common/base/unique_fd.h"
#include "events/fso/watcher/source.h"

namespace zendrels::events::fso::watcher {
namespace {

class InotifySource final : public EventSource {
 public:
  Err Open() override {
    UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!in.valid()) return Errorf("inotify_init1: %s", ErrnoText(errno));
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) return Errorf("eventfd: %s", ErrnoText(errno));
    // The members are set only once both descriptors exist; on a failure above, the local UniqueFd
    // closes what was opened.
    in_ = std::move(in);
    wake_ = std::move(wake);
    return nullptr;
  }

  int AddWatch(const std::string& path, std::uint32_t mask) override {
    const int wd = ::inotify_add_watch(in_.get(), path.c_str(), mask);
    return wd >= 0 ? wd : -errno;
  }

  void RemoveWatch(int wd) override { ::inotify_rm_watch(in_.get(), wd); }

  Err Read(std::chrono::milliseconds timeout, std::vector<RawEvent>& out, bool& more) override {
    more = false;
    if (!in_.valid()) return MakeError("inotify source is closed");
    pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    // A signal that cuts the wait short counts as an empty read.
    if (n < 0) return errno == EINTR ? nullptr : Errorf("poll: %s", ErrnoText(errno));
    // Reading sets the eventfd counter back to zero; left unread, it would make every later poll
    // return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof count);
    }
    if (!(fds[0].revents & POLLIN)) return nullptr;
    ssize_t got;
    do {
      got = ::read(in_.get(), buf_, sizeof buf_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return errno == EAGAIN ? nullptr : Errorf("read inotify: %s", ErrnoText(errno));
    }
    DecodeInotify(std::string_view(buf_, static_cast<std::size_t>(got)), out);
    // The kernel hands out whole notices only: a read that stopped well short of the
    // buffer took all there was.
    more = static_cast<std::size_t>(got) >= sizeof buf_ / 2;
    return nullptr;
  }

  void Wake() override {
    const std::uint64_t one = 1;
    if (wake_.valid()) [[maybe_unused]]
      auto r = ::write(wake_.get(), &one, sizeof one);
  }

  void Close() override {
    in_.reset();
    wake_.reset();
  }

  std::int64_t WatchLimit() const override {
    // A file that cannot be opened or parsed leaves the limit at 0.
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::int64_t limit = 0;
    in >> limit;
    return limit;
  }

 private:
  UniqueFd in_;
  UniqueFd wake_;
  alignas(inotify_event) char buf_[64 * 1024];
};

}  // namespace

void DecodeInotify(std::string_view read, std::vector<RawEvent>& out) {
  std::size_t off = 0;
  // off never passes read.size(), so the unsigned subtraction cannot wrap.
  while (read.size() - off >= sizeof(inotify_event)) {
    inotify_event ev;
    std::memcpy(&ev, read.data() + off, sizeof ev);
    off += sizeof ev;
    // With 40 bytes read and a 16-byte header, 24 remain; a len of 32 would run past them.
    if (ev.len > read.size() - off) {
      out.push_back(RawEvent{-1, IN_Q_OVERFLOW, 0, ""});
      return;
    }
    const std::string_view name = read.substr(off, ev.len);
    // A 16-byte name field holding a.txt and NULs gives a.txt; without a NUL, find returns npos
    // and the whole field is kept.
    out.push_back(
        RawEvent{ev.wd, ev.mask, ev.cookie, std::string(name.substr(0, name.find('\0')))});
    off += ev.len;
  }
  if (off != read.size()) out.push_back(RawEvent{-1, IN_Q_OVERFLOW, 0, ""});
}

std::unique_ptr<EventSource> NewInotifySource() {
  return std::make_unique<InotifySource>();
}

}  // namespace zendrels::events::fso::watcher
