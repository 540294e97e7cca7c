#include "server/runtime/task.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/event_loop.hpp"

namespace site {
namespace {

Task<int> valueAtOnce(int value) { co_return value; }

Task<int> valueAfterAYield(EventLoop& loop, int value) {
  co_await loop.yieldToOthers();
  co_return value;
}

Task<int> failing() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(Task, HandsValuesAndFailuresToItsAwaiterWithoutTheLoopWhenNothingWaits) {
  EventLoop loop;
  std::vector<std::string> seen;
  auto body = [&]() -> Task<void> {
    seen.push_back(std::to_string(co_await valueAtOnce(7)));
    try {
      co_await failing();
    } catch (const std::runtime_error& e) {
      seen.push_back(e.what());
    }
    seen.push_back(std::to_string(co_await valueAtOnce(8)));
  };
  loop.spawn(body());
  // Nothing here waits: the task ran to its end inside spawn.
  EXPECT_EQ(loop.taskCount(), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "broken", "8"}));
}

TEST(Task, ResumesItsAwaiterWhenItEndsAfterAWait) {
  EventLoop loop;
  int got = 0;
  auto body = [&]() -> Task<void> { got = co_await valueAfterAYield(loop, 9); };
  loop.spawn(body());
  EXPECT_EQ(got, 0);
  loop.runUntilIdle();
  EXPECT_EQ(got, 9);
}

// Awaits that end at once return from their start rather than resuming
// their awaiter, so that a long loop of them keeps its stack depth.
TEST(Task, AMillionAwaitsThatEndAtOnceKeepTheStackFlat) {
  EventLoop loop;
  long sum = 0;
  auto body = [&]() -> Task<void> {
    for (int i = 0; i < 1000000; ++i) sum += co_await valueAtOnce(1);
  };
  loop.spawn(body());
  loop.runUntilIdle();
  EXPECT_EQ(sum, 1000000);
}

}  // namespace
}  // namespace site
