#pragma once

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
  static inline thread_local SparePools* current_ = nullptr;
};

}  // namespace site
