/*
 * Allocates blocks with malloc and returns them with free, including those a free list still holds
 * when it is destroyed.
 */
#include "server/runtime/buffer_pool.hpp"
#include "server/runtime/pooled_buffer.hpp"

#include <cstdlib>
#include <new>

namespace site {

BufferPools::FreeList::~FreeList() {
  drain([](void* block) { std::free(block); });
}

PooledBuffer PooledBuffer::takeNew(std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  return PooledBuffer(static_cast<char*>(memory), size);
}

void PooledBuffer::freeBlock() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

void PooledBuffer::freeSurplus(SparePools& spares) {
  // Must come before freeBlock, which sets size_ to 0.
  spares.noteSurplus(size_);
  freeBlock();
}

}  // namespace site
