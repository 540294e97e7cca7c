#include "server/runtime/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <system_error>

#include "server/runtime/kernel_calls.hpp"

namespace site {
namespace {

// Marks the calling thread as the loop's while it runs tasks: they take
// their frames and buffers from the loop's spares.
using CurrentLoop = SparePools::Scope;

constexpr int maxEventsPerWait = 256;

}  // namespace

// A top-level task's own frame: linked into its loop's list so that the
// loop can destroy what has not ended, and freed as soon as it ends.
struct EventLoop::RootPromise {
  EventLoop* loop = nullptr;
  RootPromise* previous = nullptr;
  RootPromise* next = nullptr;

  Root get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  auto final_suspend() const noexcept {
    struct Release {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<RootPromise> done) const noexcept {
        done.promise().loop->unlink(done.promise());
        done.destroy();
      }
      void await_resume() const noexcept {}
    };
    return Release{};
  }
  void return_void() const noexcept {}
  void unhandled_exception() const noexcept {}

  static void* operator new(std::size_t size) { return allocateFrame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }
};

struct EventLoop::Root {
  std::coroutine_handle<RootPromise> coroutine;
  using promise_type = RootPromise;
};

EventLoop::Root EventLoop::RootPromise::get_return_object() noexcept {
  return Root{std::coroutine_handle<RootPromise>::from_promise(*this)};
}

EventLoop::EventLoop() {
  // Readiness schedules outside every task, where a failure to grow would
  // end the loop: a turn's worth of room is there from the start.
  ready_.reserve(maxEventsPerWait);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    int code = errno;
    ::close(epollFd_);
    throw std::system_error(code, std::system_category(), "eventfd");
  }
  // Edge-triggered and never read: every write is a new edge, so a wake
  // costs no read, and the count cannot fill up (2^64 - 2 writes).
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;  // the wake descriptor
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
    int code = errno;
    ::close(wakeFd_);
    ::close(epollFd_);
    throw std::system_error(code, std::system_category(), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  CurrentLoop scope(&spares_);
  // Work posted but not run yet may own descriptors: run it, then end every
  // task that is still waiting. Other handoffs close what they still hold.
  posted_.take();
  posted_.runTaken();
  while (roots_ != nullptr) {
    RootPromise* root = roots_;
    unlink(*root);
    std::coroutine_handle<RootPromise>::from_promise(*root).destroy();
  }
  ::close(wakeFd_);
  ::close(epollFd_);
}

EventLoop::Root EventLoop::runRoot(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Ends this task alone.
    taskFailed(std::current_exception());
  }
}

void EventLoop::taskFailed(std::exception_ptr failure) noexcept {
  if (failureHandler_ != nullptr) {
    failureHandler_->taskFailed(std::move(failure));
    return;
  }
  try {
    taskFailures_.push_back(std::move(failure));
  } catch (...) {
    // No room to keep it: only a loop without a handler (a test's) gets here.
  }
}

void EventLoop::spawn(Task<void> task) {
  Root root = runRoot(std::move(task));
  link(root.coroutine.promise());
  CurrentLoop scope(&spares_);
  root.coroutine.resume();
}

void EventLoop::link(RootPromise& root) {
  root.loop = this;
  root.previous = nullptr;
  root.next = roots_;
  if (roots_ != nullptr) roots_->previous = &root;
  roots_ = &root;
  ++taskCount_;
}

void EventLoop::unlink(RootPromise& root) {
  if (root.previous != nullptr) root.previous->next = root.next;
  else roots_ = root.next;
  if (root.next != nullptr) root.next->previous = root.previous;
  root.previous = root.next = nullptr;
  --taskCount_;
}

void EventLoop::post(std::function<void()> work) { posted_.push(std::move(work)); }

void EventLoop::Posted::push(std::function<void()> work) {
  if (queue_.push(std::move(work))) loop_.wake();
}

void EventLoop::Posted::take() {
  taken_ = &queue_.take();
  if (loop_.stopRequested_.load(std::memory_order_relaxed) && loop_.stopRequested_.exchange(false))
    loop_.stopped_ = true;
}

void EventLoop::Posted::runTaken() noexcept {
  if (taken_ == nullptr) return;
  for (auto& work : *taken_) {
    try {
      work();
    } catch (...) {
      loop_.taskFailed(std::current_exception());
    }
  }
  taken_->clear();
  taken_ = nullptr;
}

void EventLoop::stop() {
  stopRequested_.store(true);
  wake();
}

// One write wakes the loop for every record handed over before it takes
// them: their owners wake it only for the first.
void EventLoop::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
}

int EventLoop::add(int fd, std::uint32_t events, ReadinessTarget& target) {
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.ptr = &target;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

int EventLoop::modify(int fd, std::uint32_t events, ReadinessTarget& target) {
  epoll_event event{};
  event.events = events | EPOLLET;
  event.data.ptr = &target;
  return ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0 ? 0 : errno;
}

void EventLoop::addTimer(Clock::time_point due, std::coroutine_handle<> coroutine) {
  timers_.push_back(Timer{due, timerOrder_++, coroutine});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

void EventLoop::run() {
  CurrentLoop scope(&spares_);
  stopped_ = false;
  while (!stopped_) turn();
}

void EventLoop::runUntilIdle() {
  CurrentLoop scope(&spares_);
  stopped_ = false;
  // A task may have failed before any turn, inside spawn.
  throwTaskFailure();
  while (!stopped_ && (taskCount_ > 0 || !ready_.empty() || !yielded_.empty() || !background_.empty())) turn();
  posted_.take();
  posted_.runTaken();
  throwTaskFailure();
}

// Inline in turn(), the only caller: a turn per request pays no calls.
// What readiness marked, and what is scheduled meanwhile (a cancelled
// wait): each is resumed once.
[[gnu::always_inline]] inline void EventLoop::resumeReady() {
  for (std::size_t i = 0; i < ready_.size(); ++i) ready_[i].resume();
  ready_.clear();
}

// Those that give way again meanwhile wait for the next turn, after its
// readiness.
[[gnu::always_inline]] inline void EventLoop::resumeYielded() {
  const std::size_t count = yielded_.size();
  for (std::size_t i = 0; i < count; ++i) yielded_[i].resume();
  if (yielded_.size() == count) yielded_.clear();
  else yielded_.erase(yielded_.begin(), yielded_.begin() + static_cast<std::ptrdiff_t>(count));
}

// The oldest steps first, until the slice is used up; the rest, and those
// given way again meanwhile, wait for the next turn.
void EventLoop::resumeBackground() {
  const Clock::time_point end = Clock::now() + backgroundSlice;
  const std::size_t count = background_.size();
  std::size_t done = 0;
  while (done < count) {
    background_[done++].resume();
    if (Clock::now() >= end) break;
  }
  background_.erase(background_.begin(), background_.begin() + static_cast<std::ptrdiff_t>(done));
}

void EventLoop::turn() {
  // Poll and mark: readiness only schedules the tasks that wait for it, so
  // nothing runs while the scan still holds targets.
  epoll_event events[maxEventsPerWait];
  int timeout = ready_.empty() && yielded_.empty() && background_.empty() ? waitTimeout() : 0;
  int count = kernel::epollWait(epollFd_, events, maxEventsPerWait, timeout);
  if (count < 0) {
    // Only a signal may cut a wait short; any other failure would come back
    // at once on every turn, and the loop would spin without serving.
    int code = errno;
    if (code != EINTR) throw std::system_error(code, std::system_category(), "epoll_pwait");
    count = 0;
  }
  bool woken = false;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.ptr == nullptr) woken = true;
    else static_cast<ReadinessTarget*>(events[i].data.ptr)->onReadiness(events[i].events);
  }
  if (woken) takeHandedOver();
  // Run what is pending: the tasks readiness woke, the work handed over,
  // then the tasks that gave way to them.
  if (!ready_.empty()) resumeReady();
  if (woken) runHandedOver();
  if (!yielded_.empty()) resumeYielded();
  if (!background_.empty()) resumeBackground();
  if (!timers_.empty()) fireTimers();
  if (!taskFailures_.empty()) throwTaskFailure();
}

void EventLoop::throwTaskFailure() {
  if (taskFailures_.empty()) return;
  std::exception_ptr failure = std::move(taskFailures_.front());
  taskFailures_.erase(taskFailures_.begin());
  std::rethrow_exception(failure);
}

void EventLoop::takeHandedOver() {
  for (Handoff* handoff : handoffs_) handoff->take();
}

void EventLoop::runHandedOver() {
  for (Handoff* handoff : handoffs_) handoff->runTaken();
}

void EventLoop::scheduleGrowing(std::coroutine_handle<> coroutine) { ready_.push_back(coroutine); }

void EventLoop::fireTimers() {
  Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.front().due <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    std::coroutine_handle<> coroutine = timers_.back().coroutine;
    timers_.pop_back();
    coroutine.resume();
  }
}

int EventLoop::waitTimeout() const {
  if (timers_.empty()) return -1;
  auto left = timers_.front().due - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a timer never fires early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace site
