#include "server/runtime/heap_policy.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/buffer_pool.hpp"
#include "server/runtime/pooled_buffer.hpp"
#include "server/runtime/spare_limit.hpp"

namespace site {
namespace {

// A clock that moves only when the test moves it. A wait hands control
// back to the test by stopping the loop.
class HandClock final : public heapPolicy::PolicyClock {
 public:
  explicit HandClock(EventLoop& loop) : loop_(loop) {}
  EventLoop::Clock::time_point now() const override { return now_; }
  void wakeAfter(EventLoop::Clock::duration delay, std::coroutine_handle<> waiter) override {
    due_ = now_ + delay;
    sleeper_ = waiter;
    loop_.stop();
  }
  bool sleeping() const { return static_cast<bool>(sleeper_); }
  // Moves time to the sleeper's wake-up and runs the loop until the
  // policy waits again.
  void wakeSleeper() {
    ASSERT_TRUE(sleeping());
    now_ = due_;
    loop_.schedule(std::exchange(sleeper_, {}));
    loop_.run();
  }
  EventLoop::Clock::duration elapsed() const { return now_ - EventLoop::Clock::time_point{}; }

 private:
  EventLoop& loop_;
  EventLoop::Clock::time_point now_{};
  EventLoop::Clock::time_point due_{};
  std::coroutine_handle<> sleeper_;
};

// Takes `count` connection buffers at once and gives them all back, as the
// connections of a burst do when they close.
Task<void> burstOf(std::size_t count) {
  std::vector<PooledBuffer> held;
  for (std::size_t i = 0; i < count; ++i) held.push_back(PooledBuffer::take(connectionBufferSize));
  co_return;
}

struct Policy {
  EventLoop loop;
  HandClock clock{loop};
  int givenBack = 0;
  std::size_t surplusAtGiveBack = 0;
  Policy() {
    loop.spawn(heapPolicy::giveBackAfterBursts(loop, clock, [this] { return noteGiveBack(*this); }));
  }
  static Task<void> noteGiveBack(Policy& policy) {
    ++policy.givenBack;
    policy.surplusAtGiveBack = policy.loop.spares().surplus();
    policy.loop.stop();
    co_return;
  }
  // A burst, then, when it overflowed the spares, the loop's turns until
  // the policy waits on its clock.
  void burst(std::size_t count) {
    loop.spawn(burstOf(count));
    if (loop.spares().surplus() > 0) loop.run();
  }
};

TEST(HeapPolicy, WaitsForABurstWithoutATimer) {
  Policy policy;
  policy.burst(spareLimit);
  EXPECT_FALSE(policy.clock.sleeping()) << "the spares kept every buffer: no fall";
  EXPECT_EQ(policy.givenBack, 0);
}

TEST(HeapPolicy, GivesBackOnceAQuietPeriodFollowsABurst) {
  Policy policy;
  policy.burst(spareLimit + 5);
  ASSERT_TRUE(policy.clock.sleeping());
  EXPECT_EQ(policy.givenBack, 0) << "nothing is given back while the fall may go on";
  policy.clock.wakeSleeper();
  EXPECT_EQ(policy.givenBack, 1);
  EXPECT_EQ(policy.clock.elapsed(), heapPolicy::quietPeriod);
  EXPECT_EQ(policy.surplusAtGiveBack, 0u) << "the surplus that led to the give-back is taken";
  EXPECT_FALSE(policy.clock.sleeping()) << "then it waits for the next burst, not for time";

  policy.burst(spareLimit + 1);
  policy.clock.wakeSleeper();
  EXPECT_EQ(policy.givenBack, 2) << "every burst is given back";
}

TEST(HeapPolicy, GivesBackAtTheLongestDelayWhileTheFallGoesOn) {
  Policy policy;
  policy.burst(spareLimit + 5);
  int periods = 0;
  while (policy.givenBack == 0 && periods < 100) {
    // More overflows within each quiet period: the fall is not over.
    policy.loop.spawn(burstOf(spareLimit + 1));
    policy.clock.wakeSleeper();
    ++periods;
  }
  EXPECT_EQ(policy.givenBack, 1);
  EXPECT_EQ(policy.clock.elapsed(), heapPolicy::longestDelay);
}

// The whole pages inside a heap block, [first, end).
struct Pages {
  std::uintptr_t first;
  std::uintptr_t end;
};

Pages pagesInside(const void* block, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  return {(start + page - 1) & ~(page - 1), (start + size) & ~(page - 1)};
}

// How many of the pages are in memory; none where nothing is mapped.
std::size_t residentPages(const std::vector<Pages>& ranges) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t count = 0;
  std::vector<unsigned char> resident;
  for (const Pages& range : ranges) {
    if (range.end <= range.first) continue;
    resident.assign((range.end - range.first) / page, 0);
    if (::mincore(reinterpret_cast<void*>(range.first), range.end - range.first, resident.data()) != 0) continue;
    for (unsigned char bits : resident) count += bits & 1;
  }
  return count;
}

std::size_t pageCount(const std::vector<Pages>& ranges) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t count = 0;
  for (const Pages& range : ranges) count += range.end > range.first ? (range.end - range.first) / page : 0;
  return count;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool heapIsTheLibrarys = false;
#else
constexpr bool heapIsTheLibrarys = true;
#endif

// A burst on the calling thread's heap: blocks written, then most of them
// freed, with every 64th still in use between the freed ones.
TEST(GiveBackInSteps, ReturnsTheFreedPagesAndLeavesTheBlocksInUse) {
  if (!heapIsTheLibrarys) GTEST_SKIP() << "the sanitizer's allocator holds freed blocks back itself";
  heapPolicy::settleAllocator();
  constexpr std::size_t blockBytes = 16 * 1024;
  constexpr std::size_t blocks = 1024;
  std::vector<char*> inUse;
  std::vector<Pages> freed;
  std::vector<char*> all;
  for (std::size_t i = 0; i < blocks; ++i) {
    auto* block = static_cast<char*>(std::malloc(blockBytes));
    ASSERT_NE(block, nullptr);
    std::memset(block, 'a' + static_cast<int>(i % 26), blockBytes);
    all.push_back(block);
  }
  for (std::size_t i = 0; i < blocks; ++i) {
    if (i % 64 == 63) {
      inUse.push_back(all[i]);
    } else {
      freed.push_back(pagesInside(all[i], blockBytes));
      std::free(all[i]);
    }
  }
  const std::size_t pages = pageCount(freed);
  ASSERT_GT(residentPages(freed), pages * 9 / 10) << "a free alone keeps the pages";

  EventLoop loop;
  loop.spawn(heapPolicy::giveBackInSteps(loop));
  EXPECT_EQ(loop.taskCount(), 1u) << "it gives way to the loop after its first step";
  loop.runUntilIdle();

  EXPECT_LT(residentPages(freed), pages / 10);
  for (std::size_t k = 0; k < inUse.size(); ++k) {
    const char expected = static_cast<char>('a' + static_cast<int>((k * 64 + 63) % 26));
    std::size_t changed = 0;
    for (std::size_t j = 0; j < blockBytes; ++j) changed += inUse[k][j] != expected;
    EXPECT_EQ(changed, 0u) << "block in use " << k;
    std::free(inUse[k]);
  }
}

// A loop that ends while the give-back holds blocks frees them (the
// sanitizer's leak check sees any that stay).
TEST(GiveBackInSteps, EndsWithItsLoop) {
  std::vector<void*> freedLater;
  for (int i = 0; i < 64; ++i) freedLater.push_back(std::malloc(64 * 1024));
  for (void* block : freedLater) std::free(block);
  {
    EventLoop loop;
    loop.spawn(heapPolicy::giveBackInSteps(loop));
  }
  SUCCEED();
}

}  // namespace
}  // namespace site
