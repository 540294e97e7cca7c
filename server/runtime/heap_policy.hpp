#pragma once

// What a worker does with the C library's heap, in one place: its
// allocator state is made when the worker starts, and the memory of a
// burst goes back to the system once the burst is over. When bytes leave
// is sendPolicy's; this is when memory does.

#include <chrono>
#include <coroutine>
#include <functional>

#include "server/runtime/event_loop.hpp"
#include "server/runtime/task.hpp"

namespace site::heapPolicy {

using namespace std::chrono_literals;

// A list of spares that overflows means more blocks come back than the
// worker keeps: its load is falling. Once no block has overflowed for
// this long, the fall is over and the heap's free pages are given back.
inline constexpr EventLoop::Clock::duration quietPeriod = 1s;
// While blocks keep overflowing (a load that falls slowly, or churns
// above the spares' limit), the free pages go back at least this often.
inline constexpr EventLoop::Clock::duration longestDelay = 10s;

// The time the policy reads and waits on: its loop's, or a test's.
class PolicyClock {
 public:
  virtual EventLoop::Clock::time_point now() const = 0;
  // Resumes `waiter` on the loop once `delay` has passed.
  virtual void wakeAfter(EventLoop::Clock::duration delay, std::coroutine_handle<> waiter) = 0;

 protected:
  ~PolicyClock() = default;
};

// The loop's own steady clock and timers.
class LoopClock final : public PolicyClock {
 public:
  explicit LoopClock(EventLoop& loop) : loop_(loop) {}
  EventLoop::Clock::time_point now() const override { return EventLoop::Clock::now(); }
  void wakeAfter(EventLoop::Clock::duration delay, std::coroutine_handle<> waiter) override {
    loop_.sleepFor(delay).await_suspend(waiter);
  }

 private:
  EventLoop& loop_;
};

// Sets the C library's allocator for the whole process: freed small blocks
// are merged at once, and blocks up to 2 MiB come from the heaps, whose
// free pages the give-back returns in steps, rather than from mappings of
// their own, unmapped at their free.
void settleAllocator();

// Makes the calling thread's allocator state (its arena and cache) now.
// The first allocation of a thread makes it, and on a machine with many
// CPUs that opens a file: done lazily it would take a descriptor on the
// request path, where none may be free.
void prepareThread();

// Gives the free pages of every heap back to the system at once, as the
// C library's trim does: it holds each thread's heap while it works, so
// it is for when memory is short, not for the end of every burst.
void giveBackFreePages();

// Runs `giveBack` after each fall of the loop's load (above), timed by
// `clock`, which must outlive the task. Runs for the loop's life; one per
// worker.
Task<void> giveBackAfterBursts(EventLoop& loop, PolicyClock& clock, std::function<Task<void>()> giveBack);

// Gives the free pages of the calling thread's own heap back to the
// system in steps of at most 512 KiB, giving way to the loop's connections
// after each (yieldToBackground): it takes the free space out of the heap
// block by block, largest first, returns the pages inside each block, and
// frees them all at its end. It waits on no other thread's heap and
// touches no block in use; a block the heap cannot give only ends it.
Task<void> giveBackInSteps(EventLoop& loop);

// What a worker's thread runs before its loop serves: settleAllocator
// (once for the process), prepareThread, and giveBackAfterBursts with
// giveBackInSteps on the loop's clock.
void startWorker(EventLoop& loop);

}  // namespace site::heapPolicy
