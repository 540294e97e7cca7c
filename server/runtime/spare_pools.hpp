#pragma once

#include <coroutine>
#include <cstddef>
#include <utility>

#include "server/runtime/buffer_pool.hpp"
#include "server/runtime/frame_pool.hpp"

namespace site {

// The spare coroutine frames and byte buffers of one worker. The worker's
// event loop owns them and makes them the calling thread's while it runs,
// so only that thread takes and keeps them, without a lock. Frames and
// buffers made where no loop runs (at start-up, in tests) come from the
// heap and go back to it.
class SparePools {
 public:
  FramePool frames;
  BufferPools buffers;

  // What was freed because its list of spares was full, in bytes, since
  // the last takeSurplus(): the sign that the worker's load is falling.
  // Noted only where a block is freed anyway, off the path of reuse.
  void noteSurplus(std::size_t bytes) {
    surplus_ += bytes;
    if (surplusWaiter_) std::exchange(surplusWaiter_, {}).resume();
  }
  std::size_t surplus() const { return surplus_; }
  std::size_t takeSurplus() { return std::exchange(surplus_, 0); }
  // Resumes `waiter` once, at the next surplus, right inside the free that
  // made it: the waiter must only arrange to run later (yield to its loop).
  // A later call replaces the waiter; an empty handle ends the watch.
  void watchSurplus(std::coroutine_handle<> waiter) { surplusWaiter_ = waiter; }

  // Those of the loop running on the calling thread, or null.
  static SparePools* current() { return current_; }

  // Makes `pools` the calling thread's while it lives.
  class Scope {
   public:
    explicit Scope(SparePools* pools) : previous_(current_) { current_ = pools; }
    ~Scope() { current_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SparePools* previous_;
  };

 private:
  std::size_t surplus_ = 0;
  std::coroutine_handle<> surplusWaiter_;
  static inline thread_local SparePools* current_ = nullptr;
};

}  // namespace site
