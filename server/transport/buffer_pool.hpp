#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace site {

// Fixed-size byte blocks for connection, response and copy buffers, kept on
// per-thread free lists so that taking and returning one needs no lock. A
// block may be returned on another thread than the one that took it; it
// then joins that thread's list.
inline constexpr std::size_t connectionBufferSize = 4096;
inline constexpr std::size_t responseBufferSize = 2048;
inline constexpr std::size_t copyBufferSize = 32768;

class PooledBuffer {
 public:
  PooledBuffer() = default;
  // `size` is one of the sizes above; any other size is allocated and freed
  // without a pool.
  static PooledBuffer take(std::size_t size);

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
  // Gives the block back to the pool of the calling thread. Inline for the
  // buffers that hold none, as most released ones do.
  void release() {
    if (data_ != nullptr) giveBack();
  }

 private:
  void giveBack();
  PooledBuffer(char* data, std::size_t size) : data_(data), size_(static_cast<std::uint32_t>(size)) {}
  char* data_ = nullptr;
  std::uint32_t size_ = 0;
};

// Blocks of this size that the calling thread's pool holds free (for tests
// and benchmarks).
std::size_t pooledFreeCount(std::size_t size);

}  // namespace site
