#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <atomic>
#include <exception>
#include <functional>
#include <vector>

#include "server/runtime/handoff_queue.hpp"
#include "server/runtime/task.hpp"

namespace site {

// Receives the readiness events of one descriptor registered with a loop.
class ReadinessTarget {
 public:
  // `events` are epoll's bits. Called while the loop collects a turn's
  // readiness: it notes them and may schedule coroutines, but resumes none,
  // so that no target of the same scan can be gone when its turn comes.
  virtual void onReadiness(std::uint32_t events) = 0;

 protected:
  ~ReadinessTarget() = default;
};

// Work that other threads hand to a loop, kept by its owner (a
// HandoffQueue), who wakes the loop after a first record.
class Handoff {
 public:
  // The loop's thread, while a woken turn collects: moves the records
  // handed over so far aside.
  virtual void take() = 0;
  // The loop's thread, later in the same turn: acts on them. Must not throw.
  virtual void runTaken() noexcept = 0;

 protected:
  ~Handoff() = default;
};

// Told of every failure that escaped a task of the loop; the task has ended.
class TaskFailureHandler {
 public:
  virtual void taskFailed(std::exception_ptr failure) noexcept = 0;

 protected:
  ~TaskFailureHandler() = default;
};

// One worker's event loop: epoll, tasks that run on its thread alone,
// handoffs through which other threads give it work, and timers. Nothing on
// the request path takes a lock: only a handoff from another thread does.
//
// A turn goes in phases: it polls and marks (readiness schedules the
// waiting tasks, a wake takes what was handed over), then runs what is
// pending (the tasks readiness woke, the work handed over, then the tasks
// that gave way to others), then fires the timers that are due.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when the loop's descriptors cannot be made.
  EventLoop();
  // Destroys the tasks that have not ended, which closes what they hold.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until stop(). On the loop's own thread only. Throws what made a
  // turn fail: a failed wait for readiness (std::system_error), or, when no
  // TaskFailureHandler was given, a failure that escaped a task or posted
  // work: each of those once, one per turn, none dropped.
  void run();
  // Runs until no task is left or stop(); for tests. Throws as run() does.
  void runUntilIdle();
  // Makes run() return. Safe from any thread.
  void stop();

  // Starts the task at once on the calling (loop) thread; it runs until its
  // first wait. A failure escaping it ends that task alone and goes to the
  // TaskFailureHandler (else run() throws it). Throws only when the task's
  // start cannot be made (std::bad_alloc); the task has not run then.
  void spawn(Task<void> task);
  // Where the failures of tasks go from now on. Before run(), or on the
  // loop's thread.
  void handleTaskFailures(TaskFailureHandler& handler) { failureHandler_ = &handler; }
  // Runs `work` on the loop's thread, where a failure escaping it counts as
  // a task's. Safe from any thread.
  void post(std::function<void()> work);
  // Makes the loop take from `handoff` at each woken turn. Before run().
  void addHandoff(Handoff& handoff) { handoffs_.push_back(&handoff); }
  // Wakes the loop, which takes from every handoff in its next turn. Safe
  // from any thread.
  void wake();
  // Resumes the coroutine at the loop's next turn. Loop thread only.
  void schedule(std::coroutine_handle<> coroutine) {
    // The growth is out of line, so that a readiness report that schedules
    // costs a store, not a call's saved registers.
    if (ready_.size() == ready_.capacity()) [[unlikely]]
      return scheduleGrowing(coroutine);
    ready_.push_back(coroutine);
  }
  // Resumes the awaiting coroutine once the tasks that readiness woke in
  // this turn, and the work handed over, have run; one that yields while the
  // yielded ones run waits for the next turn, so each turn serves every ready
  // connection a little.
  struct Yield {
    EventLoop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) { loop.yielded_.push_back(coroutine); }
    void await_resume() const noexcept {}
  };
  Yield yieldToOthers() { return Yield{*this}; }
  // Resumes the awaiting coroutine after everything else that is pending,
  // for long work done in steps: such steps run last in a turn, for about
  // backgroundSlice at most, and the rest wait for the next turns, so that
  // the connections that became ready meanwhile are served between them.
  struct Background {
    EventLoop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) { loop.background_.push_back(coroutine); }
    void await_resume() const noexcept {}
  };
  Background yieldToBackground() { return Background{*this}; }
  static constexpr std::chrono::microseconds backgroundSlice{1000};

  // Registration for readiness events, edge-triggered. 0 or an errno value.
  int add(int fd, std::uint32_t events, ReadinessTarget& target);
  int modify(int fd, std::uint32_t events, ReadinessTarget& target);

  // Sleeps the awaiting coroutine for `delay`.
  auto sleepFor(Clock::duration delay) {
    struct Sleep {
      EventLoop& loop;
      Clock::time_point due;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> coroutine) { loop.addTimer(due, coroutine); }
      void await_resume() const noexcept {}
    };
    return Sleep{*this, Clock::now() + delay};
  }

  // The spare frames and buffers of the loop's tasks.
  SparePools& spares() { return spares_; }
  // Tasks spawned and not yet ended.
  std::size_t taskCount() const { return taskCount_; }

 private:
  struct RootPromise;
  struct Root;
  struct Timer {
    Clock::time_point due;
    std::uint64_t order;
    std::coroutine_handle<> coroutine;
    bool operator>(const Timer& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  // The loop's own handoff: posted work and the request to stop.
  class Posted final : public Handoff {
   public:
    explicit Posted(EventLoop& loop) : loop_(loop) {}
    void push(std::function<void()> work);
    void take() override;
    // A failure that escapes a piece of work is a task's failure.
    void runTaken() noexcept override;

   private:
    EventLoop& loop_;
    HandoffQueue<std::function<void()>> queue_;
    std::vector<std::function<void()>>* taken_ = nullptr;
  };

  Root runRoot(Task<void> task);
  void link(RootPromise& root);
  void unlink(RootPromise& root);
  void addTimer(Clock::time_point due, std::coroutine_handle<> coroutine);
  void turn();
  void taskFailed(std::exception_ptr failure) noexcept;
  void throwTaskFailure();
  void takeHandedOver();
  void runHandedOver();
  void scheduleGrowing(std::coroutine_handle<> coroutine);
  void resumeReady();
  void resumeYielded();
  void resumeBackground();
  void fireTimers();
  int waitTimeout() const;

  // First, so that it outlives the tasks the destructor ends.
  SparePools spares_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  bool stopped_ = false;
  // Woken by readiness (and cancelled waits), then those that gave way.
  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> yielded_;
  // Steps of long work, oldest first (yieldToBackground).
  std::vector<std::coroutine_handle<>> background_;
  std::vector<Timer> timers_;  // a min-heap by due time
  std::uint64_t timerOrder_ = 0;
  RootPromise* roots_ = nullptr;
  std::size_t taskCount_ = 0;
  TaskFailureHandler* failureHandler_ = nullptr;
  // Without a handler: the failures run() has still to throw, oldest first.
  std::vector<std::exception_ptr> taskFailures_;

  Posted posted_{*this};
  std::vector<Handoff*> handoffs_{&posted_};
  std::atomic<bool> stopRequested_{false};
};

}  // namespace site
