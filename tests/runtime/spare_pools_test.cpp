/*
 * Checks that memory the spare lists have no room for is counted in bytes as surplus, and that a
 * coroutine watching the surplus is resumed once when it first appears. Buffers released while a
 * Scope is in force go back to that scope's pools; frames are given back to the pools directly.
 */
#include "server/runtime/spare_pools.hpp"

#include <coroutine>
#include <cstddef>
#include <exception>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/pooled_buffer.hpp"
#include "server/runtime/spare_limit.hpp"

namespace site {
namespace {

// A coroutine that counts how often it is resumed, from its first start on.
struct Counting {
  struct promise_type {
    Counting get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // Starting suspended keeps the count at 0 until the pools resume the handle.
    std::suspend_always initial_suspend() noexcept { return {}; }
    // Staying suspended at the end leaves the frame for the destructor to destroy.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
  Counting(std::coroutine_handle<promise_type> h) : handle(h) {}
  Counting(const Counting&) = delete;
  ~Counting() { handle.destroy(); }
};

Counting countResumes(int& count) {
  // Loops so that a second resumption would be counted too and show as 2.
  for (;;) {
    ++count;
    co_await std::suspend_always{};
  }
}

TEST(SparePools, CountsWhatOverflowsAndResumesItsWaiterOnce) {
  struct Case {
    std::size_t taken;
    std::size_t surplus;
    int notified;
  };
  const Case cases[] = {
      {spareLimit, 0, 0},                          // the spares keep all
      {spareLimit + 1, connectionBufferSize, 1},   // one overflows
      {spareLimit + 10, 10 * connectionBufferSize, 1},  // the watch fires once
  };
  for (const Case& c : cases) {
    SparePools pools;
    int resumed = 0;
    Counting waiter = countResumes(resumed);
    pools.watchSurplus(waiter.handle);
    {
      SparePools::Scope scope(&pools);
      // Declared after the scope, so the buffers are released first, while the scope still directs
      // them to these pools.
      std::vector<PooledBuffer> held;
      for (std::size_t i = 0; i < c.taken; ++i) held.push_back(PooledBuffer::take(connectionBufferSize));
    }
    EXPECT_EQ(pools.surplus(), c.surplus) << c.taken;
    EXPECT_EQ(resumed, c.notified) << c.taken;
    EXPECT_EQ(pools.takeSurplus(), c.surplus);
    EXPECT_EQ(pools.surplus(), 0u);
  }
}

TEST(SparePools, CountsFramesBeyondTheSparesAsSurplus) {
  SparePools pools;
  SparePools::Scope scope(&pools);
  std::vector<void*> frames;
  // All frames are taken before one is given back; otherwise a returned frame would be handed out
  // again and nothing would overflow.
  for (std::size_t i = 0; i < spareLimit + 2; ++i) frames.push_back(pools.frames.allocate(100));
  for (void* frame : frames) pools.frames.deallocate(frame, 100);
  EXPECT_EQ(pools.surplus(), 2 * 128u) << "two frames of the 128-byte class";
}

}  // namespace
}  // namespace site
