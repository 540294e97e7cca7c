/*
 * Replaces the global operator new and delete with versions over malloc and aligned_alloc that can
 * be told to fail once. Constructing a FailingAllocation overwrites the calling thread's state,
 * and the operator new forms consult it through two shared helpers before they allocate. The
 * object holds nothing itself: count and failed read the state of the thread that calls them, so
 * they have to be asked on the armed thread.
 */
#include "tests/support/failing_allocation.hpp"

#include <cstdlib>
#include <new>

namespace site::testing {
namespace {

struct ThreadState {
  bool armed = false;
  bool failed = false;
  std::size_t failAt = 0;
  std::size_t count = 0;
};

thread_local ThreadState state;

// True when this allocation is the one to fail.
bool failsNow() noexcept {
  if (!state.armed) return false;
  ++state.count;
  // The count runs on past failAt, so the comparison holds once: with failAt 3 the third
  // allocation fails and the fourth, at count 4, succeeds.
  if (state.failAt == 0 || state.count != state.failAt) return false;
  state.failed = true;
  return true;
}

void* allocate(std::size_t size) {
  if (failsNow()) throw std::bad_alloc();
  // malloc may answer null for size 0, which would pass for exhaustion, so one byte is asked for
  // instead.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (failsNow()) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
  // 128. Size 0 stays 0 here and becomes one whole alignment below.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return block;
  throw std::bad_alloc();
}

}  // namespace

FailingAllocation::FailingAllocation(std::size_t failAt) { state = ThreadState{true, false, failAt, 0}; }
// Clears the armed flag alone; the count stays until the next arming.
FailingAllocation::~FailingAllocation() { state.armed = false; }
std::size_t FailingAllocation::count() const { return state.count; }
bool FailingAllocation::failed() const { return state.failed; }

}  // namespace site::testing

using site::testing::allocate;
using site::testing::allocateAligned;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // An exception leaving a noexcept function would end the program, so it becomes the null that
    // nothrow callers test for.
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

// Memory from malloc and from aligned_alloc both goes back through free, so size and alignment can
// be ignored.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
