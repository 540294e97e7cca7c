#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace site {

// Plain records that other threads hand to one loop thread. Two vectors
// take turns, so that neither side allocates once both have grown to the
// usual batch; the lock is held only to push one record or to swap, and
// the taker takes it only when something was pushed.
template <typename T>
class HandoffQueue {
 public:
  // Any thread. True when the queue was empty: the loop must be woken.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(item));
    if (pending_.size() != 1) return false;
    filled_.store(true, std::memory_order_release);
    return true;
  }

  // The loop's thread: what was pushed so far, in order. The vector stays
  // the taker's until the next take().
  std::vector<T>& take() {
    // A burst's vector is not kept: its memory goes back.
    if (taken_.capacity() > keptCapacity) std::vector<T>().swap(taken_);
    taken_.clear();
    // A push that this misses wakes the loop again after it.
    if (!filled_.load(std::memory_order_acquire)) return taken_;
    std::lock_guard lock(mutex_);
    filled_.store(false, std::memory_order_relaxed);
    taken_.swap(pending_);
    return taken_;
  }

 private:
  static constexpr std::size_t keptCapacity = 256;

  std::mutex mutex_;
  std::vector<T> pending_;
  std::vector<T> taken_;
  // Whether pending_ holds a record; changed under the lock.
  std::atomic<bool> filled_{false};
};

}  // namespace site
