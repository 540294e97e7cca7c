#include "server/runtime/event_loop.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace site {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, AFailureEndsOnlyItsOwnTask) {
  EventLoop loop;
  bool otherFinished = false;
  auto broken = [&]() -> Task<void> {
    co_await loop.sleepFor(1ms);
    throw std::runtime_error("handler failure");
  };
  auto other = [&]() -> Task<void> {
    co_await loop.sleepFor(20ms);
    otherFinished = true;
  };
  loop.spawn(broken());
  loop.spawn(other());
  loop.runUntilIdle();
  EXPECT_TRUE(otherFinished);
}

TEST(EventLoop, TimersFireInDueOrderAndNeverEarly) {
  EventLoop loop;
  std::vector<int> order;
  auto start = EventLoop::Clock::now();
  std::chrono::milliseconds late{0};
  auto sleeper = [&](int id, std::chrono::milliseconds delay) -> Task<void> {
    co_await loop.sleepFor(delay);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(EventLoop::Clock::now() - start);
    if (elapsed < delay) late = delay - elapsed;
    order.push_back(id);
  };
  loop.spawn(sleeper(3, 60ms));
  loop.spawn(sleeper(1, 10ms));
  loop.spawn(sleeper(2, 30ms));
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(late.count(), 0);
}

TEST(EventLoop, RunsWorkPostedFromOtherThreadsAndStops) {
  EventLoop loop;
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) loop.post([&] { ++done; });
    });
  std::thread stopper([&] {
    for (auto& poster : posters) poster.join();
    loop.post([&] { loop.stop(); });
  });
  loop.run();
  stopper.join();
  EXPECT_EQ(done.load(), 4000);
}

// Work handed over but never run may own descriptors: a loop that goes away
// runs it first, then ends the tasks it started.
TEST(EventLoop, ALoopThatGoesAwayRunsWhatWasPostedAndEndsItsTasks) {
  bool ran = false;
  bool resumed = false;
  auto forever = [&](EventLoop& loop) -> Task<void> {
    co_await loop.sleepFor(1h);
    resumed = true;
  };
  {
    EventLoop loop;
    loop.post([&] {
      ran = true;
      loop.spawn(forever(loop));
    });
  }
  EXPECT_TRUE(ran);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace site
