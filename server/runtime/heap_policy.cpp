#include "server/runtime/heap_policy.hpp"

#include <malloc.h>

#include <coroutine>
#include <cstdlib>

namespace site::heapPolicy {
namespace {

// Suspends until the loop's spares next overflow, then resumes on the
// loop's next turn.
class SurplusWait {
 public:
  explicit SurplusWait(EventLoop& loop) : loop_(loop) {}
  SurplusWait(const SurplusWait&) = delete;
  SurplusWait& operator=(const SurplusWait&) = delete;
  // A wait destroyed with its task (the loop ends) must not be notified.
  ~SurplusWait() {
    if (waiting_) loop_.spares().watchSurplus(nullptr, nullptr);
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> coroutine) {
    coroutine_ = coroutine;
    waiting_ = true;
    loop_.spares().watchSurplus(&notify, this);
  }
  void await_resume() const noexcept {}

 private:
  static void notify(void* context) {
    auto* wait = static_cast<SurplusWait*>(context);
    wait->waiting_ = false;
    wait->loop_.schedule(wait->coroutine_);
  }
  EventLoop& loop_;
  std::coroutine_handle<> coroutine_;
  bool waiting_ = false;
};

}  // namespace

void prepareThread() {
  // volatile: an allocation freed at once may otherwise be left out.
  void* volatile block = std::malloc(1);
  std::free(block);
}

Task<void> giveBackAfterBursts(EventLoop& loop, void (*giveBack)()) {
  SparePools& spares = loop.spares();
  for (;;) {
    co_await SurplusWait(loop);
    const EventLoop::Clock::time_point fallBegan = EventLoop::Clock::now();
    for (;;) {
      const std::size_t seen = spares.surplus();
      co_await loop.sleepFor(quietPeriod);
      if (spares.surplus() == seen || EventLoop::Clock::now() - fallBegan >= longestDelay) break;
    }
    spares.takeSurplus();
    giveBack();
  }
}

void startWorker(EventLoop& loop) {
  prepareThread();
  loop.spawn(giveBackAfterBursts(loop));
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
