#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "server/runtime/task.hpp"

namespace site {

// Receives the readiness events of one descriptor registered with a loop.
class ReadinessTarget {
 public:
  // `events` are epoll's bits. May destroy the target.
  virtual void onReadiness(std::uint32_t events) = 0;

 protected:
  ~ReadinessTarget() = default;
};

// One worker's event loop: epoll, tasks that run on its thread alone, a
// queue through which other threads hand it work, and timers. Nothing on
// the request path takes a lock: only post() from another thread does.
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
  // turn fail: a failed wait for readiness (std::system_error), or a
  // failure that escaped a task or a piece of posted work.
  void run();
  // Runs until no task is left or stop(); for tests. Throws as run() does.
  void runUntilIdle();
  // Makes run() return. Safe from any thread.
  void stop();

  // Starts the task at once on the calling (loop) thread; it runs until its
  // first wait. A failure escaping it ends that task alone, and run() throws
  // it at the end of that turn: a task that may fail handles its failure.
  void spawn(Task<void> task);
  // Runs `work` on the loop's thread. Safe from any thread.
  void post(std::function<void()> work);
  // Resumes the coroutine at the loop's next turn. Loop thread only.
  void schedule(std::coroutine_handle<> coroutine) { ready_.push_back(coroutine); }
  // Resumes the awaiting coroutine once the readiness reports of this turn
  // have all been handled; one that yields while the ready ones run waits
  // for the next turn, so each turn serves every ready connection a little.
  struct Yield {
    EventLoop& loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) { loop.schedule(coroutine); }
    void await_resume() const noexcept {}
  };
  Yield yieldToOthers() { return Yield{*this}; }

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

  Root runRoot(Task<void> task);
  void link(RootPromise& root);
  void unlink(RootPromise& root);
  void addTimer(Clock::time_point due, std::coroutine_handle<> coroutine);
  void turn();
  void throwTaskFailure();
  void wake();
  void runReady();
  void runPosted();
  void fireTimers();
  int waitTimeout() const;

  // First, so that it outlives the tasks the destructor ends.
  SparePools spares_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  bool stopped_ = false;
  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> running_;
  std::vector<Timer> timers_;  // a min-heap by due time
  std::uint64_t timerOrder_ = 0;
  RootPromise* roots_ = nullptr;
  std::size_t taskCount_ = 0;
  std::exception_ptr taskFailure_;  // the first since the turn began

  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> takenPosts_;
  bool wakePending_ = false;
  bool stopRequested_ = false;
};

}  // namespace site
