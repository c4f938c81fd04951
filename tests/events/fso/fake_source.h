#pragma once
// An in-memory stand-in for the kernel's notification source: it hands out watch
// descriptors for the paths it is asked to watch (the directories must exist, as the
// watcher walks the real tree), refuses more than a set number of watches as the kernel
// does, and delivers whatever notices a test pushes.

#include <errno.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/fso/watcher/source.h"

namespace zendrels::events::fso::watcher {

class FakeSource final : public EventSource {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RawEvent> queued;
    std::map<std::string, int> wdByPath;
    std::size_t limit = 1'000'000;
    int next = 1;
    bool woken = false;
    bool open = false;
    // A source that never runs dry: every read gives this notice and says more is ready.
    std::optional<RawEvent> flood;
    std::size_t reads = 0;
    std::size_t readsAfterWake = 0;  // reads begun after the first Wake
    bool everWoken = false;
  };

  explicit FakeSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Err Open() override {
    std::lock_guard lock(s_->mu);
    s_->open = true;
    return nullptr;
  }
  int AddWatch(const std::string& path, std::uint32_t) override {
    std::lock_guard lock(s_->mu);
    if (auto it = s_->wdByPath.find(path); it != s_->wdByPath.end()) return it->second;
    if (s_->wdByPath.size() >= s_->limit) return -ENOSPC;
    return s_->wdByPath[path] = s_->next++;
  }
  void RemoveWatch(int wd) override {
    std::lock_guard lock(s_->mu);
    std::erase_if(s_->wdByPath, [&](const auto& e) { return e.second == wd; });
  }
  Err Read(std::chrono::milliseconds timeout, std::vector<RawEvent>& out, bool& more) override {
    std::unique_lock lock(s_->mu);
    ++s_->reads;
    if (s_->everWoken) ++s_->readsAfterWake;
    s_->cv.notify_all();
    more = s_->flood.has_value();
    if (s_->flood) {
      out.push_back(*s_->flood);
      return nullptr;
    }
    s_->cv.wait_for(lock, timeout, [&] { return !s_->queued.empty() || s_->woken; });
    s_->woken = false;
    out.insert(out.end(), s_->queued.begin(), s_->queued.end());
    s_->queued.clear();
    return nullptr;
  }
  void Wake() override {
    std::lock_guard lock(s_->mu);
    s_->woken = true;
    s_->everWoken = true;
    s_->cv.notify_all();
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->open = false;
  }
  std::int64_t WatchLimit() const override {
    std::lock_guard lock(s_->mu);
    return static_cast<std::int64_t>(s_->limit);
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The test's handle on a fake source it gave away to a watcher.
class FakeKernel {
 public:
  std::unique_ptr<EventSource> Source() { return std::make_unique<FakeSource>(s_); }

  // The descriptor of a watched path; -1 when it is not watched.
  int Wd(const std::string& path) const {
    std::lock_guard lock(s_->mu);
    auto it = s_->wdByPath.find(path);
    return it == s_->wdByPath.end() ? -1 : it->second;
  }
  std::size_t Watches() const {
    std::lock_guard lock(s_->mu);
    return s_->wdByPath.size();
  }
  bool Open() const {
    std::lock_guard lock(s_->mu);
    return s_->open;
  }
  void SetLimit(std::size_t n) {
    std::lock_guard lock(s_->mu);
    s_->limit = n;
  }
  // From now on every read gives `ev` and says that more is ready.
  void Flood(RawEvent ev) {
    std::lock_guard lock(s_->mu);
    s_->flood = std::move(ev);
    s_->cv.notify_all();
  }
  // True once at least n reads have begun, by the deadline.
  bool WaitForReads(std::size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, deadline, [&] { return s_->reads >= n; });
  }
  std::size_t ReadsAfterWake() const {
    std::lock_guard lock(s_->mu);
    return s_->readsAfterWake;
  }
  // Delivers the notices in one read.
  void Push(std::vector<RawEvent> events) {
    std::lock_guard lock(s_->mu);
    s_->queued.insert(s_->queued.end(), events.begin(), events.end());
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeSource::Shared> s_ = std::make_shared<FakeSource::Shared>();
};

}  // namespace zendrels::events::fso::watcher
