#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/runtime/spare_pools.hpp"

namespace site {

// A byte buffer of one of the pools' sizes, taken from the spares of the
// loop running on the calling thread and given back to them. Taking and
// keeping a block are inline, as they come on every request.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  // `size` is one of the sizes above; any other size is allocated and freed
  // without a pool.
  static PooledBuffer take(std::size_t size) {
    SparePools* spares = SparePools::current();
    BufferPools::FreeList* list = spares == nullptr ? nullptr : spares->buffers.forSize(size);
    void* block = list == nullptr ? nullptr : list->take();
    return block == nullptr ? takeNew(size) : PooledBuffer(static_cast<char*>(block), size);
  }

  PooledBuffer(PooledBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PooledBuffer& operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the block back to the spares of the calling thread's loop.
  void release() {
    if (data_ == nullptr) return;
    SparePools* spares = SparePools::current();
    BufferPools::FreeList* list = spares == nullptr ? nullptr : spares->buffers.forSize(size_);
    if (list == nullptr) {
      freeBlock();
      return;
    }
    if (!list->keep(data_, spareLimit)) {
      freeSurplus(*spares);
      return;
    }
    data_ = nullptr;
    size_ = 0;
  }

 private:
  static PooledBuffer takeNew(std::size_t size);
  void freeBlock();
  // Frees a block that the full list could not keep, noted as surplus.
  void freeSurplus(SparePools& spares);
  PooledBuffer(char* data, std::size_t size) : data_(data), size_(static_cast<std::uint32_t>(size)) {}
  char* data_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace site
