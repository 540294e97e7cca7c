#include "server/runtime/heap_policy.hpp"

#include <cstddef>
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
    loop.spawn(heapPolicy::giveBackAfterBursts(loop, clock, [this] {
      ++givenBack;
      surplusAtGiveBack = loop.spares().surplus();
      loop.stop();
    }));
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

}  // namespace
}  // namespace site
