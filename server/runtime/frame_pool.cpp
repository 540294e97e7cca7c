/*
 * The frame pool's slow paths, where blocks come from the heap or go back to it.
 */
#include "server/runtime/frame_pool.hpp"

#include "server/runtime/spare_pools.hpp"

#include <new>
#include <utility>

namespace site {

FramePool::~FramePool() {
  for (FreeBlockList& list : lists_) list.drain([](void* frame) { ::operator delete(frame); });
}

void FramePool::freeSurplus(void* frame, std::size_t size) noexcept {
  ::operator delete(frame);
  // Without pools on this thread, the free goes uncounted.
  if (SparePools* spares = SparePools::current()) spares->noteSurplus(size);
}

void* FramePool::allocateNew(std::size_t size) {
  const std::size_t index = classOf(size);
  // Rounded up so the block fits its whole class: 100 bytes take 128, while 1025 stays exact.
  return ::operator new(index < classes ? (index + 1) * granule : size);
}

}  // namespace site
