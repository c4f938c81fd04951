#pragma once
// Task coordination shared by the host and the watchers: queues between tasks, wait
// counters, derived cancellation and cancellable sleeps. Everything here is built on
// std::mutex, std::condition_variable_any and std::stop_token so that any blocking call
// can be abandoned when its task is told to stop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/errors.h"
#include "common/base/sleep.h"

namespace zendrels {

// How a queue operation ended.
enum class ChanStatus {
  kOk,       // the item was put or taken
  kStopped,  // the stop token fired first
  kClosed,   // the queue is closed (and, for a take, drained)
  kTimeout,  // the deadline passed first (the timed forms only)
};

using PutResult = ChanStatus;

template <class T>
struct TakeResult {
  ChanStatus status = ChanStatus::kClosed;
  std::optional<T> value;  // set exactly when status is kOk
};

// A queue between tasks. Capacity 0 is a rendezvous: a put ends only once a taker has
// taken its item. Capacity N buffers up to N items; a put waits only while the buffer
// is full. Items leave in the order they were put.
//
// Close() makes every later or waiting put fail with kClosed. Takers of a buffered queue
// still drain what is buffered before they see kClosed; a rendezvous queue has nothing
// buffered, so its waiting putters and takers all see kClosed at once.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until the item is accepted; false when the queue is (or gets) closed.
  bool Put(T item) { return Put(std::move(item), std::stop_token{}) == ChanStatus::kOk; }

  // Blocks until the item is accepted, the token fires or the queue is closed. A put that
  // is stopped or closed has not delivered its item; one that reports kOk has, exactly once.
  PutResult Put(T item, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (closed_) return ChanStatus::kClosed;
    if (stop.stop_requested()) return ChanStatus::kStopped;
    if (capacity_ > 0) {
      const bool room =
          changed_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return ChanStatus::kClosed;
      if (!room) return ChanStatus::kStopped;
      items_.push_back(Entry{next_seq_++, std::move(item)});
      changed_.notify_all();
      return ChanStatus::kOk;
    }
    const std::uint64_t seq = next_seq_++;
    items_.push_back(Entry{seq, std::move(item)});
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return closed_ || TakenLocked(seq); });
    // A taker may have taken the item in the same instant the token fired or the queue
    // closed; the item is gone then, so the put did deliver it.
    if (TakenLocked(seq)) return ChanStatus::kOk;
    RemoveLocked(seq);
    return closed_ ? ChanStatus::kClosed : ChanStatus::kStopped;
  }

  // Never blocks. A buffered queue accepts the item while it has room. A rendezvous queue
  // accepts it only while a taker is waiting that no other item is meant for; should that
  // taker give up before taking it, the item stays queued for the next taker.
  bool TryPut(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const bool room = capacity_ > 0 ? items_.size() < capacity_ : waiting_takers_ > items_.size();
    if (!room) return false;
    items_.push_back(Entry{next_seq_++, std::move(item)});
    changed_.notify_all();
    return true;
  }

  // Blocks for the next item; nullopt once the queue is closed and drained.
  std::optional<T> Take() { return std::move(Take(std::stop_token{}).value); }

  // Blocks for the next item, the token or the close. A token that has already fired
  // ends the call at once, even when an item is ready.
  TakeResult<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return {ChanStatus::kStopped, std::nullopt};
    ++waiting_takers_;
    changed_.wait(lock, stop, [&] { return ReadyLocked() || closed_; });
    --waiting_takers_;
    return TakeReadyLocked(stop.stop_requested() ? ChanStatus::kStopped : ChanStatus::kTimeout);
  }

  // Like Take(stop) but also gives up with kTimeout after `timeout`.
  template <class Rep, class Period>
  TakeResult<T> TakeFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return {ChanStatus::kStopped, std::nullopt};
    ++waiting_takers_;
    changed_.wait_until(lock, stop, deadline, [&] { return ReadyLocked() || closed_; });
    --waiting_takers_;
    return TakeReadyLocked(stop.stop_requested() ? ChanStatus::kStopped : ChanStatus::kTimeout);
  }

  // Never blocks: an item if one is ready.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (!ReadyLocked()) return std::nullopt;
    return std::move(TakeReadyLocked(ChanStatus::kTimeout).value);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Items waiting to be taken: buffered ones, or for a rendezvous queue those offered by
  // putters that are still waiting.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  struct Entry {
    std::uint64_t seq;
    T value;
  };

  bool ReadyLocked() const { return !items_.empty() && (capacity_ > 0 || !closed_); }

  // Items leave from the front in sequence order and a putter removes only its own, so
  // an item is gone for good exactly when nothing at or before its place is left.
  bool TakenLocked(std::uint64_t seq) const { return items_.empty() || items_.front().seq > seq; }

  void RemoveLocked(std::uint64_t seq) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->seq == seq) {
        items_.erase(it);
        return;
      }
    }
  }

  // Takes the front item if one is ready; otherwise reports closed or `otherwise`.
  TakeResult<T> TakeReadyLocked(ChanStatus otherwise) {
    if (ReadyLocked()) {
      TakeResult<T> r{ChanStatus::kOk, std::move(items_.front().value)};
      items_.pop_front();
      changed_.notify_all();
      return r;
    }
    if (closed_) return {ChanStatus::kClosed, std::nullopt};
    return {otherwise, std::nullopt};
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Entry> items_;
  std::uint64_t next_seq_ = 0;
  std::size_t waiting_takers_ = 0;
  bool closed_ = false;
};

// A counter of running tasks that others can wait on until it returns to zero.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative). A counter below zero is a programming fault and
  // ends the process.
  void Add(int n);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  // Blocks until the counter is zero (true) or the deadline passes (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A stop source that also fires when a parent token fires, for as long as the holder
// lives. Firing the child leaves the parent alone. Neither copyable nor movable (the
// parent keeps a callback into it); hold it in a std::optional or a unique_ptr to renew it.
class ChildStopSource {
 public:
  explicit ChildStopSource(std::stop_token parent);
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  std::stop_token get_token() const noexcept { return source_.get_token(); }
  bool request_stop() noexcept { return source_.request_stop(); }
  bool stop_requested() const noexcept { return source_.stop_requested(); }

 private:
  struct Fire {
    std::stop_source* child;
    void operator()() const noexcept { child->request_stop(); }
  };

  std::stop_source source_;  // before the callback: the callback may fire in its constructor
  std::stop_callback<Fire> link_;
};

// `auto child = DeriveStopSource(token);` (guaranteed copy elision makes this work for a
// type that cannot move).
inline ChildStopSource DeriveStopSource(std::stop_token parent) {
  return ChildStopSource(std::move(parent));
}

// Makes the next n thread starts through StartThread fail as the system would (tests of
// the callers' release paths; the process's own code never calls it).
void FailNextThreadStarts(int n);
bool TakeThreadStartFault();

// Starts fn in a thread of its own. A thread the system cannot give (a thread or memory
// limit) comes back as an error, not as an exception that would pass every caller's
// clean-up: each of them holds a share of a counter or a connection to give back.
template <class F>
Result<std::jthread> StartThread(F&& fn) {
  try {
    if (TakeThreadStartFault()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start");
    }
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return MakeError(std::string("cannot start a thread: ") + e.what());
  }
}

}  // namespace zendrels
