/*
 * Checks that awaiting a Step gives the same result whether it was done at the call or wraps a
 * task that has to wait. A done step can be read without a coroutine or a loop run, while a
 * waiting one needs its task driven by the loop.
 */
#include "server/runtime/step.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/runtime/event_loop.hpp"

namespace site {
namespace {

Task<std::string> restAfterAYield(EventLoop& loop, std::string result) {
  co_await loop.yieldToOthers();
  co_return result;
}

// A step as the request path writes them: done at the call when it can be,
// else left to a task that waits.
Step<std::string> lookUp(EventLoop& loop, bool mustWait) {
  if (!mustWait) return Step<std::string>::done("at once");
  return Step<std::string>::waiting(restAfterAYield(loop, "after a wait"));
}

TEST(Step, AStepDoneAtTheCallIsReadyWithItsResult) {
  EventLoop loop;
  Step<std::string> step = lookUp(loop, false);
  // Must hold before await_resume is called by hand, as there is no coroutine here to suspend.
  ASSERT_TRUE(step.await_ready());
  EXPECT_EQ(step.await_resume(), "at once");
}

TEST(Step, AWaitingStepGivesTheResultOfItsTask) {
  struct Case {
    const char* name;
    bool mustWait;
    const char* expected;
  } cases[] = {
      {"done", false, "at once"},
      {"waiting", true, "after a wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    std::string got;
    // The coroutine reaches its captures through this closure, so it is a named object that
    // outlives the loop's run.
    auto body = [&]() -> Task<void> { got = co_await lookUp(loop, c.mustWait); };
    loop.spawn(body());
    loop.runUntilIdle();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Step, AVoidStepRunsItsTaskToTheEnd) {
  EventLoop loop;
  int steps = 0;
  auto rest = [&]() -> Task<void> {
    co_await loop.yieldToOthers();
    ++steps;
  };
  auto body = [&]() -> Task<void> {
    co_await Step<void>::done();
    ++steps;
    Step<void> waiting = Step<void>::waiting(rest());
    EXPECT_FALSE(waiting.await_ready());
    co_await waiting;
    ++steps;
  };
  loop.spawn(body());
  loop.runUntilIdle();
  // One step follows the done step, one is inside rest and one follows the wait for it.
  EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace site
