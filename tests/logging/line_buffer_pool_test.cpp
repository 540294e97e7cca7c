#include "server/logging/line_buffer_pool.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(LineBufferPool, ReturnedBufferComesBackEmptyWithItsCapacity) {
  LineBufferPool pool;
  std::size_t capacity = 0;
  {
    LineBufferPool::Lease line = pool.take();
    line->append(1000, 'x');
    capacity = line->capacity();
  }
  EXPECT_EQ(1u, pool.idleCount());
  LineBufferPool::Lease again = pool.take();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(capacity, again->capacity());
  EXPECT_EQ(0u, pool.idleCount());
}

TEST(LineBufferPool, BufferGrownBeyondLimitIsDropped) {
  LineBufferPool pool;
  {
    LineBufferPool::Lease line = pool.take();
    line->reserve(LineBufferPool::retainedCapacityBytes + 1);
  }
  EXPECT_EQ(0u, pool.idleCount());
  {
    LineBufferPool::Lease line = pool.take();
    line->resize(LineBufferPool::retainedCapacityBytes);
    ASSERT_LE(line->capacity(), LineBufferPool::retainedCapacityBytes);
  }
  EXPECT_EQ(1u, pool.idleCount());
}

// More leases than slots at once: the surplus is freed, not leaked (the
// sanitizer build checks that) and the pool keeps what it has room for.
TEST(LineBufferPool, SurplusBuffersAreFreed) {
  LineBufferPool pool;
  {
    std::vector<LineBufferPool::Lease> leases;
    for (int i = 0; i < 20; ++i) leases.push_back(pool.take());
  }
  EXPECT_GT(pool.idleCount(), 0u);
  EXPECT_LT(pool.idleCount(), 20u);
}

}  // namespace
}  // namespace site
