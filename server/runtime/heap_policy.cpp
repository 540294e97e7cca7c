#include "server/runtime/heap_policy.hpp"

#include <malloc.h>

#include <cstdlib>
#include <utility>

namespace site::heapPolicy {
namespace {

// Suspends until the loop's spares next overflow. The spares resume it
// inside the free that overflowed, so the awaiting coroutine yields to its
// loop before it does anything else.
class SurplusWait {
 public:
  explicit SurplusWait(SparePools& spares) : spares_(spares) {}
  SurplusWait(const SurplusWait&) = delete;
  SurplusWait& operator=(const SurplusWait&) = delete;
  // A wait destroyed with its task (the loop ends) must not be resumed.
  ~SurplusWait() {
    if (waiting_) spares_.watchSurplus({});
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) {
    waiting_ = true;
    spares_.watchSurplus(coroutine);
  }
  void await_resume() noexcept { waiting_ = false; }

 private:
  SparePools& spares_;
  bool waiting_ = false;
};

// Suspends for `delay` on the policy's clock.
struct ClockSleep {
  PolicyClock& clock;
  EventLoop::Clock::duration delay;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) { clock.wakeAfter(delay, coroutine); }
  void await_resume() const noexcept {}
};

Task<void> onLoopClock(EventLoop& loop) {
  LoopClock clock(loop);
  co_await giveBackAfterBursts(loop, clock, giveBackFreePages);
}

}  // namespace

void prepareThread() {
  // volatile: an allocation freed at once may otherwise be left out.
  void* volatile block = std::malloc(1);
  std::free(block);
}

Task<void> giveBackAfterBursts(EventLoop& loop, PolicyClock& clock, std::function<void()> giveBack) {
  SparePools& spares = loop.spares();
  for (;;) {
    co_await SurplusWait(spares);
    co_await loop.yieldToOthers();
    const EventLoop::Clock::time_point fallBegan = clock.now();
    for (;;) {
      const std::size_t seen = spares.surplus();
      co_await ClockSleep{clock, quietPeriod};
      if (spares.surplus() == seen || clock.now() - fallBegan >= longestDelay) break;
    }
    spares.takeSurplus();
    giveBack();
  }
}

void startWorker(EventLoop& loop) {
  prepareThread();
  loop.spawn(onLoopClock(loop));
}

// The trim gives back the free pages inside every heap, but the top of a
// thread's heap shrinks only when a free reaches it, and the trim's own
// sweep of the fast bins may have just merged them into that top. A block
// this large, taken and freed, is such a free on the calling worker's heap.
constexpr std::size_t topTrimBlock = 96 * 1024;

void giveBackFreePages() {
  ::malloc_trim(0);
  void* volatile block = std::malloc(topTrimBlock);
  std::free(block);
}

}  // namespace site::heapPolicy
