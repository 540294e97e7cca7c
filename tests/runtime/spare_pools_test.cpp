#include "server/runtime/spare_pools.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/pooled_buffer.hpp"
#include "server/runtime/spare_limit.hpp"

namespace site {
namespace {

TEST(SparePools, CountsWhatOverflowsAndNotifiesItsWatchOnce) {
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
    int notified = 0;
    pools.watchSurplus([](void* count) { ++*static_cast<int*>(count); }, &notified);
    {
      SparePools::Scope scope(&pools);
      std::vector<PooledBuffer> held;
      for (std::size_t i = 0; i < c.taken; ++i) held.push_back(PooledBuffer::take(connectionBufferSize));
    }
    EXPECT_EQ(pools.surplus(), c.surplus) << c.taken;
    EXPECT_EQ(notified, c.notified) << c.taken;
    EXPECT_EQ(pools.takeSurplus(), c.surplus);
    EXPECT_EQ(pools.surplus(), 0u);
  }
}

TEST(SparePools, CountsFramesBeyondTheSparesAsSurplus) {
  SparePools pools;
  SparePools::Scope scope(&pools);
  std::vector<void*> frames;
  for (std::size_t i = 0; i < spareLimit + 2; ++i) frames.push_back(pools.frames.allocate(100));
  for (void* frame : frames) pools.frames.deallocate(frame, 100);
  EXPECT_EQ(pools.surplus(), 2 * 128u) << "two frames of the 128-byte class";
}

}  // namespace
}  // namespace site
