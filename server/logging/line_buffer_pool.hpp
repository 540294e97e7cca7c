#pragma once

// A small lock-free pool of line buffers, so that writing a log line does
// not allocate once the buffers have grown to the usual line length.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace site {

class LineBufferPool {
 public:
  // Buffers whose capacity grew beyond this are dropped on return, so one
  // huge line does not keep a huge buffer alive.
  static constexpr std::size_t retainedCapacityBytes = 65536;

  // A buffer taken from the pool; it goes back, emptied, when the lease ends.
  class Lease {
   public:
    Lease(LineBufferPool& pool, std::unique_ptr<std::string> buffer)
        : pool_(&pool), buffer_(std::move(buffer)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buffer_) pool_->give(std::move(buffer_));
    }
    std::string& operator*() { return *buffer_; }
    std::string* operator->() { return buffer_.get(); }

   private:
    LineBufferPool* pool_;
    std::unique_ptr<std::string> buffer_;
  };

  LineBufferPool() = default;
  LineBufferPool(const LineBufferPool&) = delete;
  LineBufferPool& operator=(const LineBufferPool&) = delete;
  ~LineBufferPool();

  // An empty buffer, reused when one is free, new otherwise.
  Lease take();

  // Number of buffers waiting in the pool (for tests).
  std::size_t idleCount() const;

 private:
  static constexpr std::size_t slotCount = 8;

  void give(std::unique_ptr<std::string> buffer);

  // Each slot is empty (null) or owns one buffer; exchanging the pointer
  // hands over ownership, so no lock is needed.
  std::array<std::atomic<std::string*>, slotCount> slots_{};
};

}  // namespace site
