#pragma once

#include <cstddef>
#include <new>

#include "server/runtime/free_block_list.hpp"

namespace site {

// Coroutine frames of the calling thread, recycled by size class so that the
// frames a request creates and ends cost no trip through the allocator. A
// frame may be freed on another thread than the one that made it; it then
// joins that thread's lists.
class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool();

  // Inline where a spare frame is taken or kept, as nearly always.
  void* allocate(std::size_t size) {
    const std::size_t index = classOf(size);
    void* frame = index < classes ? lists_[index].take() : nullptr;
    return frame != nullptr ? frame : allocateNew(size);
  }
  void deallocate(void* frame, std::size_t size) noexcept {
    const std::size_t index = classOf(size);
    if (index >= classes || !lists_[index].keep(frame, maxFreePerClass)) ::operator delete(frame);
  }

  // Frames of this size class held free (for tests and benchmarks).
  std::size_t freeCount(std::size_t size) const;

 private:
  static constexpr std::size_t granule = 64;
  static constexpr std::size_t classes = 16;  // frames up to 1024 bytes
  // A request's chain of frames is a handful deep; a few spares per class
  // absorb a worker's churn without holding the peak of a burst for ever.
  static constexpr std::size_t maxFreePerClass = 32;

  static std::size_t classOf(std::size_t size) { return (size + granule - 1) / granule - 1; }
  // A frame of the size class, or of its own size beyond the classes.
  static void* allocateNew(std::size_t size);

  FreeBlockList lists_[classes];
};

inline FramePool& framePool() {
  thread_local FramePool pool;
  return pool;
}

}  // namespace site
