#include "server/transport/buffer_pool.hpp"

#include <cstdlib>
#include <new>

namespace site {
namespace {

// A free block holds the link to the next one in its first bytes.
struct FreeBlock {
  FreeBlock* next;
};

// Enough to absorb the churn of a busy worker without holding on to the
// peak of a burst for ever.
constexpr std::size_t maxFreePerSize = 128;

struct FreeList {
  FreeBlock* head = nullptr;
  std::size_t count = 0;

  ~FreeList() {
    while (head != nullptr) std::free(std::exchange(head, head->next));
  }
};

struct ThreadPools {
  FreeList connection;
  FreeList response;
  FreeList copy;

  FreeList* forSize(std::size_t size) {
    switch (size) {
      case connectionBufferSize: return &connection;
      case responseBufferSize: return &response;
      case copyBufferSize: return &copy;
      default: return nullptr;
    }
  }
};

thread_local ThreadPools pools;

}  // namespace

PooledBuffer PooledBuffer::take(std::size_t size) {
  FreeList* list = pools.forSize(size);
  if (list != nullptr && list->head != nullptr) {
    FreeBlock* block = list->head;
    list->head = block->next;
    --list->count;
    return PooledBuffer(reinterpret_cast<char*>(block), size);
  }
  void* memory = std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  return PooledBuffer(static_cast<char*>(memory), size);
}

void PooledBuffer::giveBack() {
  FreeList* list = pools.forSize(size_);
  if (list != nullptr && list->count < maxFreePerSize) {
    auto* block = reinterpret_cast<FreeBlock*>(data_);
    block->next = list->head;
    list->head = block;
    ++list->count;
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

std::size_t pooledFreeCount(std::size_t size) {
  FreeList* list = pools.forSize(size);
  return list == nullptr ? 0 : list->count;
}

}  // namespace site
