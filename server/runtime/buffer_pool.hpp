#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/runtime/free_block_list.hpp"

namespace site {

// Fixed-size byte blocks for connection, response and copy buffers, kept on
// per-thread free lists so that taking and returning one needs no lock. A
// block may be returned on another thread than the one that took it; it
// then joins that thread's list.
inline constexpr std::size_t connectionBufferSize = 4096;
inline constexpr std::size_t responseBufferSize = 2048;
inline constexpr std::size_t copyBufferSize = 32768;

// The calling thread's free blocks, one list per size. Taking and keeping a
// block are inline, as they come on every request; the rest is out of line.
class BufferPools {
 public:
  struct FreeList : FreeBlockList {
    ~FreeList();
  };
  // Enough to absorb the churn of a busy worker without holding on to the
  // peak of a burst for ever.
  static constexpr std::size_t maxFreePerSize = 128;

  static BufferPools& ofThread() {
    thread_local BufferPools pools;
    return pools;
  }
  FreeList* forSize(std::size_t size) {
    switch (size) {
      case connectionBufferSize: return &connection_;
      case responseBufferSize: return &response_;
      case copyBufferSize: return &copy_;
      default: return nullptr;
    }
  }

 private:
  FreeList connection_;
  FreeList response_;
  FreeList copy_;
};

class PooledBuffer {
 public:
  PooledBuffer() = default;
  // `size` is one of the sizes above; any other size is allocated and freed
  // without a pool.
  static PooledBuffer take(std::size_t size) {
    BufferPools::FreeList* list = BufferPools::ofThread().forSize(size);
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
  // Gives the block back to the pool of the calling thread.
  void release() {
    if (data_ == nullptr) return;
    BufferPools::FreeList* list = BufferPools::ofThread().forSize(size_);
    if (list == nullptr || !list->keep(data_, BufferPools::maxFreePerSize)) {
      freeBlock();
      return;
    }
    data_ = nullptr;
    size_ = 0;
  }

 private:
  static PooledBuffer takeNew(std::size_t size);
  void freeBlock();
  PooledBuffer(char* data, std::size_t size) : data_(data), size_(static_cast<std::uint32_t>(size)) {}
  char* data_ = nullptr;
  std::uint32_t size_ = 0;
};

// Blocks of this size that the calling thread's pool holds free (for tests
// and benchmarks).
std::size_t pooledFreeCount(std::size_t size);

}  // namespace site
