#pragma once

// What a worker does with the C library's heap, in one place: its
// allocator state is made when the worker starts, and the memory of a
// burst goes back to the system once the burst is over. When bytes leave
// is sendPolicy's; this is when memory does.

#include <chrono>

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

// Makes the calling thread's allocator state (its arena and cache) now.
// The first allocation of a thread makes it, and on a machine with many
// CPUs that opens a file: done lazily it would take a descriptor on the
// request path, where none may be free.
void prepareThread();

// The step that gives free pages back: those inside every heap, since a
// burst's blocks may have been freed on other threads, and those at the
// top of the calling thread's own heap.
void giveBackFreePages();

// Runs `giveBack` after each fall of the loop's load (above). Runs for the
// loop's life; one per worker.
Task<void> giveBackAfterBursts(EventLoop& loop, void (*giveBack)() = giveBackFreePages);

// What a worker's thread runs before its loop serves: both of the above.
void startWorker(EventLoop& loop);

}  // namespace site::heapPolicy
