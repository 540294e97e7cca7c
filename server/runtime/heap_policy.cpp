#include "server/runtime/heap_policy.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
  co_await giveBackAfterBursts(loop, clock, [&loop] { return giveBackInSteps(loop); });
}

// The C library maps a block of its own, and unmaps it at its free, from
// a size that starts at 128 KiB and rises to the size of each such block
// freed; its heap's top is trimmed at a free beyond twice that. One block
// of this size, mapped and freed at start, sets them there, as the first
// large listing would: below it, blocks come from the heap.
constexpr std::size_t raisedMappingBytes = 2 * 1024 * 1024;

// The blocks a give-back takes out of the free space, largest first: a
// block leaves in memory only the pages at its ends, which hold the heap's
// records of it and of the next, so large ones leave least, and smaller
// ones then fit the gaps between the blocks in use. Each is a whole number
// of pages with its record, so that blocks taken one after another keep
// their place in the pages. The largest comes from the heap once the
// library maps only from raisedMappingBytes on; the others are below
// 128 KiB, so they always do.
constexpr std::size_t blockRecordBytes = 2 * sizeof(void*);
constexpr std::size_t takenBlockSizes[] = {1024 * 1024 - blockRecordBytes, 124 * 1024 - blockRecordBytes,
                                           32 * 1024 - blockRecordBytes, 8 * 1024 - blockRecordBytes};
// What one step gives back at most: a few hundred microseconds of the
// kernel's work, after which the loop serves its connections again.
constexpr std::size_t stepBytes = 512 * 1024;
// This many blocks of a size in a row without a page in memory: the free
// space of that size is used up, and what comes now is the heap's
// untouched end.
constexpr std::size_t idleBlocksToEnd = 4;

std::uintptr_t pageBytes() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Gives back the pages in [begin, end), whole pages, of a taken block;
// false when none of them was in memory.
bool releasePages(std::uintptr_t begin, std::uintptr_t end) {
  auto* first = reinterpret_cast<void*>(begin);
  unsigned char resident[stepBytes / 4096];
  if (::mincore(first, end - begin, resident) == 0) {
    bool any = false;
    for (std::size_t i = 0; i < (end - begin) / pageBytes(); ++i) any |= (resident[i] & 1) != 0;
    if (!any) return false;
  }
  ::madvise(first, end - begin, MADV_DONTNEED);
  return true;
}

// The blocks a give-back has taken out of the heap's free space, linked
// through their first bytes, and freed together when it ends.
class TakenBlocks {
 public:
  TakenBlocks() = default;
  TakenBlocks(const TakenBlocks&) = delete;
  TakenBlocks& operator=(const TakenBlocks&) = delete;
  ~TakenBlocks() {
    while (head_ != nullptr) std::free(std::exchange(head_, *static_cast<void**>(head_)));
  }
  void add(void* block) {
    *static_cast<void**>(block) = head_;
    head_ = block;
  }

 private:
  void* head_ = nullptr;
};

}  // namespace

void settleAllocator() {
  // Small blocks are merged with their free neighbours at their free, not
  // kept apart until a large allocation merges them all at once: that
  // would put the merge of a whole burst into one step of the give-back.
  ::mallopt(M_MXFAST, 0);
  // volatile: an allocation freed at once may otherwise be left out.
  void* volatile block = std::malloc(raisedMappingBytes);
  std::free(block);
}

void prepareThread() {
  // volatile: an allocation freed at once may otherwise be left out.
  void* volatile block = std::malloc(1);
  std::free(block);
}

Task<void> giveBackAfterBursts(EventLoop& loop, PolicyClock& clock, std::function<Task<void>()> giveBack) {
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
    co_await giveBack();
  }
}

Task<void> giveBackInSteps(EventLoop& loop) {
  const std::uintptr_t page = pageBytes();
  TakenBlocks taken;
  for (const std::size_t size : takenBlockSizes) {
    std::size_t idle = 0;
    while (idle < idleBlocksToEnd) {
      void* block = std::malloc(size);
      if (block == nullptr) break;
      taken.add(block);
      // The first page holds the heap's record and the link; the last
      // ends in the next block's record.
      const auto start = reinterpret_cast<std::uintptr_t>(block);
      const std::uintptr_t end = (start + size) & ~(page - 1);
      bool released = false;
      for (std::uintptr_t begin = (start + page) & ~(page - 1); begin < end; begin += stepBytes) {
        released |= releasePages(begin, std::min(end, begin + stepBytes));
        co_await loop.yieldToBackground();
      }
      idle = released ? 0 : idle + 1;
    }
  }
}

void startWorker(EventLoop& loop) {
  static const bool settled = (settleAllocator(), true);
  static_cast<void>(settled);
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
