#pragma once

#include <cstddef>
#include <new>

#include "server/runtime/free_block_list.hpp"
#include "server/runtime/spare_limit.hpp"

namespace site {

// Spare coroutine frames of one worker, recycled by size class so that the
// frames a request creates and ends cost no trip through the allocator.
// Every frame is a plain heap block of its class's size, so one made on
// one thread may be kept or freed on another.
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
    if (index >= classes) ::operator delete(frame);
    else if (!lists_[index].keep(frame, spareLimit)) freeSurplus(frame, (index + 1) * granule);
  }
  // A frame of the size class, or of its own size beyond the classes.
  static void* allocateNew(std::size_t size);


 private:
  static constexpr std::size_t granule = 64;
  static constexpr std::size_t classes = 16;  // frames up to 1024 bytes

  // A frame its full list could not keep, freed and noted as surplus.
  static void freeSurplus(void* frame, std::size_t size) noexcept;
  static std::size_t classOf(std::size_t size) { return (size + granule - 1) / granule - 1; }
  FreeBlockList lists_[classes];
};

}  // namespace site
