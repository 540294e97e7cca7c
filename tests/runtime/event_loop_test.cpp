#include "server/runtime/event_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace site {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, AFailureEndsOnlyItsOwnTaskAndIsThrownByTheLoop) {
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
  EXPECT_THROW(
      {
        try {
          loop.runUntilIdle();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "handler failure");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(loop.taskCount(), 1u);
  loop.runUntilIdle();
  EXPECT_TRUE(otherFinished);
}

TEST(EventLoop, AFailureBeforeTheFirstWaitIsThrownToo) {
  EventLoop loop;
  auto broken = []() -> Task<void> {
    throw std::runtime_error("at once");
    co_return;
  };
  loop.spawn(broken());
  EXPECT_EQ(loop.taskCount(), 0u);
  EXPECT_THROW(loop.runUntilIdle(), std::runtime_error);
  EXPECT_NO_THROW(loop.runUntilIdle());
}

// Failures of one turn are each thrown, by one run after another.
TEST(EventLoop, EveryFailureOfATurnIsThrownNoneDropped) {
  EventLoop loop;
  auto broken = [&](const char* what) -> Task<void> {
    co_await loop.sleepFor(1ms);
    throw std::runtime_error(what);
  };
  loop.spawn(broken("first"));
  loop.spawn(broken("second"));
  std::vector<std::string> thrown;
  for (int i = 0; i < 3 && thrown.size() < 2; ++i) {
    try {
      loop.runUntilIdle();
    } catch (const std::runtime_error& e) {
      thrown.emplace_back(e.what());
    }
  }
  EXPECT_EQ(thrown, (std::vector<std::string>{"first", "second"}));
  EXPECT_NO_THROW(loop.runUntilIdle());
}

class RecordingFailures final : public TaskFailureHandler {
 public:
  void taskFailed(std::exception_ptr failure) noexcept override {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      seen.emplace_back(e.what());
    }
  }
  std::vector<std::string> seen;
};

// With a handler, a failure of a task or of posted work is its to hear:
// the loop goes on with the others.
TEST(EventLoop, AHandlerHearsOfEveryFailureAndTheLoopGoesOn) {
  EventLoop loop;
  RecordingFailures failures;
  loop.handleTaskFailures(failures);
  bool otherFinished = false;
  auto broken = [&](const char* what) -> Task<void> {
    co_await loop.sleepFor(1ms);
    throw std::runtime_error(what);
  };
  auto other = [&]() -> Task<void> {
    co_await loop.sleepFor(5ms);
    otherFinished = true;
  };
  loop.spawn(broken("a"));
  loop.spawn(broken("b"));
  loop.spawn(other());
  loop.post([] { throw std::runtime_error("posted"); });
  EXPECT_NO_THROW(loop.runUntilIdle());
  EXPECT_TRUE(otherFinished);
  EXPECT_EQ(failures.seen, (std::vector<std::string>{"posted", "a", "b"}));
}

// Notes readiness and lets the task waiting for it go on.
class Marker final : public ReadinessTarget {
 public:
  explicit Marker(EventLoop& loop) : loop_(loop) {}
  void onReadiness(std::uint32_t) override {
    marked = true;
    if (waiter_) loop_.schedule(std::exchange(waiter_, {}));
  }
  auto wait() {
    struct Wait {
      Marker& marker;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> waiter) { marker.waiter_ = waiter; }
      void await_resume() const noexcept {}
    };
    return Wait{*this};
  }
  bool marked = false;

 private:
  EventLoop& loop_;
  std::coroutine_handle<> waiter_;
};

// Nothing runs while a turn's readiness is collected: the work handed over
// and the tasks woken see every descriptor of the turn marked, whatever
// the order of the reports.
TEST(EventLoop, ATurnMarksAllItsReadinessBeforeAnythingRuns) {
  EventLoop loop;
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_NONBLOCK | O_CLOEXEC), 0);
  Marker one(loop);
  Marker two(loop);
  ASSERT_EQ(loop.add(first[0], EPOLLIN, one), 0);
  ASSERT_EQ(loop.add(second[0], EPOLLIN, two), 0);
  std::vector<bool> sawBoth;
  auto waiter = [&](Marker& marker) -> Task<void> {
    co_await marker.wait();
    sawBoth.push_back(one.marked && two.marked);
  };
  loop.spawn(waiter(one));
  loop.spawn(waiter(two));
  // The wake is reported first, then the pipes.
  loop.post([&] { sawBoth.push_back(one.marked && two.marked); });
  ASSERT_EQ(::write(first[1], "x", 1), 1);
  ASSERT_EQ(::write(second[1], "x", 1), 1);
  loop.runUntilIdle();
  EXPECT_EQ(sawBoth, (std::vector<bool>{true, true, true}));
  for (int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

// Steps given way to the background run after the tasks that gave way to
// others, and a task that gives way to others between two such steps runs
// before the second.
TEST(EventLoop, BackgroundStepsRunAfterEverythingElsePending) {
  EventLoop loop;
  std::vector<std::string> order;
  auto longWork = [&]() -> Task<void> {
    for (int step = 0; step < 3; ++step) {
      order.push_back("work " + std::to_string(step));
      co_await loop.yieldToBackground();
    }
    order.push_back("work done");
  };
  auto polite = [&]() -> Task<void> {
    for (int round = 0; round < 3; ++round) {
      order.push_back("polite " + std::to_string(round));
      co_await loop.yieldToOthers();
    }
  };
  loop.spawn(longWork());
  loop.spawn(polite());
  loop.runUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"work 0", "polite 0", "polite 1", "work 1", "polite 2", "work 2",
                                             "work done"}));
}

// The wake descriptor is never read: every handoff after the loop has
// taken the last one wakes it all the same.
TEST(EventLoop, EveryHandoffWakesTheLoopThoughTheWakeIsNeverRead) {
  EventLoop loop;
  std::atomic<int> ran{0};
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) {
      loop.post([&] {
        ran.fetch_add(1);
        ran.notify_one();
      });
      ran.wait(i);
    }
    loop.stop();
  });
  loop.run();
  poster.join();
  EXPECT_EQ(ran.load(), 1000);
}

// The descriptors of this process that are epoll instances.
std::set<int> epollDescriptors() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == "anon_inode:[eventpoll]") found.insert(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// A wait that fails for another reason than a signal would fail again at
// once on every turn: the loop ends with the failure instead of spinning.
TEST(EventLoop, AFailedWaitEndsTheLoop) {
  const std::set<int> before = epollDescriptors();
  EventLoop loop;
  std::set<int> after = epollDescriptors();
  for (int fd : before) after.erase(fd);
  ASSERT_EQ(after.size(), 1u);
  // The loop's epoll descriptor now names a file that is not an epoll.
  int notEpoll = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(notEpoll, 0);
  ASSERT_EQ(::dup2(notEpoll, *after.begin()), *after.begin());
  ::close(notEpoll);
  try {
    loop.run();
    ADD_FAILURE() << "run returned";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EINVAL, std::system_category()));
    EXPECT_EQ(std::string_view(e.what()).substr(0, 13), "epoll_pwait: ");
  }
}

TEST(EventLoop, TimersFireInDueOrderAndNeverEarly) {
  EventLoop loop;
  std::vector<int> order;
  auto start = EventLoop::Clock::now();
  std::chrono::milliseconds late{0};
  auto sleeper = [&](int id, std::chrono::milliseconds delay) -> Task<void> {
    co_await loop.sleepFor(delay);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(EventLoop::Clock::now() - start);
    // Holds a shortfall: firing after 8 ms of a 10 ms delay leaves 2.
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
    // All posters are joined first, so the stop is queued behind their 4000 items.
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
    // The loop is never run, so ran can become true only while the loop is being destroyed.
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
