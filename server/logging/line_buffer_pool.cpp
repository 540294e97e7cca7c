/*
 * Lends out strings through an array of atomic pointers: take swaps a slot to null and so owns
 * what was there, and the lease's destructor calls give, which puts the buffer into a null slot or
 * lets it be freed.
 */
#include "server/logging/line_buffer_pool.hpp"

namespace site {
namespace {

constexpr std::size_t initialCapacityBytes = 256;

}  // namespace

LineBufferPool::~LineBufferPool() {
  for (auto& slot : slots_) delete slot.exchange(nullptr, std::memory_order_acquire);
}

LineBufferPool::Lease LineBufferPool::take() {
  for (auto& slot : slots_) {
    if (std::string* buffer = slot.exchange(nullptr, std::memory_order_acquire)) {
      return Lease(*this, std::unique_ptr<std::string>(buffer));
    }
  }
  auto buffer = std::make_unique<std::string>();
  buffer->reserve(initialCapacityBytes);
  return Lease(*this, std::move(buffer));
}

void LineBufferPool::give(std::unique_ptr<std::string> buffer) {
  if (buffer->capacity() > retainedCapacityBytes) return;
  buffer->clear();
  for (auto& slot : slots_) {
    std::string* empty = nullptr;
    // The release pairs with the acquire in take, so the next owner sees the cleared string. The
    // unique_ptr lets go only after success; with all slots full it frees the buffer.
    if (slot.compare_exchange_strong(empty, buffer.get(), std::memory_order_release,
                                     std::memory_order_relaxed)) {
      buffer.release();
      return;
    }
  }
}

std::size_t LineBufferPool::idleCount() const {
  std::size_t count = 0;
  for (const auto& slot : slots_) count += slot.load(std::memory_order_relaxed) != nullptr;
  return count;
}

}  // namespace site
