#include "server/runtime/heap_policy.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/buffer_pool.hpp"
#include "server/runtime/pooled_buffer.hpp"
#include "server/runtime/spare_limit.hpp"

namespace site {
namespace {

// The loop under test, for the give-back step, which takes no argument.
EventLoop* testLoop = nullptr;
int givenBack = 0;
std::size_t surplusAtGiveBack = 0;

void recordGiveBack() {
  ++givenBack;
  surplusAtGiveBack = testLoop->spares().surplus();
  testLoop->stop();
}

// Takes `count` connection buffers at once and gives them all back, as the
// connections of a burst do when they close.
Task<void> burstOf(std::size_t count) {
  std::vector<PooledBuffer> held;
  for (std::size_t i = 0; i < count; ++i) held.push_back(PooledBuffer::take(connectionBufferSize));
  co_return;
}

TEST(HeapPolicy, GivesBackOnceAfterABurstHasEnded) {
  EventLoop loop;
  testLoop = &loop;
  givenBack = 0;
  loop.spawn(heapPolicy::giveBackAfterBursts(loop, recordGiveBack));
  loop.spawn(burstOf(spareLimit + 5));
  EXPECT_EQ(loop.spares().surplus(), 5 * connectionBufferSize);
  loop.run();
  EXPECT_EQ(givenBack, 1);
  EXPECT_EQ(surplusAtGiveBack, 0u) << "the surplus that led to the give-back is taken";
  testLoop = nullptr;
}

}  // namespace
}  // namespace site
