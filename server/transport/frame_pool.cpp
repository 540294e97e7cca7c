/*
 * Recycles freed blocks through per-thread free lists, one for each size class; sizes past the
 * last class go straight to operator new and delete.
 */
#include "server/transport/frame_pool.hpp"

#include <new>
#include <utility>

namespace site {

FramePool::~FramePool() {
  for (FreeList& list : lists_)
    while (list.head != nullptr) ::operator delete(std::exchange(list.head, list.head->next));
}

void* FramePool::allocate(std::size_t size) {
  std::size_t index = classOf(size);
  if (index >= classes) return ::operator new(size);
  FreeList& list = lists_[index];
  // A fresh block gets its class's full size, since deallocate may later hand it to a larger
  // request of that class.
  if (list.head == nullptr) return ::operator new((index + 1) * granule);
  FreeFrame* frame = list.head;
  list.head = frame->next;
  --list.count;
  return frame;
}

void FramePool::deallocate(void* frame, std::size_t size) noexcept {
  std::size_t index = classOf(size);
  if (index >= classes || lists_[index].count >= maxFreePerClass) {
    ::operator delete(frame);
    return;
  }
  FreeList& list = lists_[index];
  // The link is stored inside the freed block, so keeping it allocates nothing.
  auto* free = static_cast<FreeFrame*>(frame);
  free->next = list.head;
  list.head = free;
  ++list.count;
}

std::size_t FramePool::freeCount(std::size_t size) const {
  std::size_t index = classOf(size);
  return index < classes ? lists_[index].count : 0;
}

FramePool& framePool() {
  thread_local FramePool pool;
  return pool;
}

}  // namespace site
