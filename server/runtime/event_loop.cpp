#include "server/runtime/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    int code = errno;
    ::close(epollFd_);
    throw std::system_error(code, std::system_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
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
  // Work handed over but not run yet may own descriptors: run it, then end
  // every task that is still waiting.
  runPosted();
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
    // Ends this task alone; run() throws it once the turn is over.
    if (!taskFailure_) taskFailure_ = std::current_exception();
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

void EventLoop::post(std::function<void()> work) {
  bool first = false;
  {
    std::lock_guard lock(postMutex_);
    posted_.push_back(std::move(work));
    first = !std::exchange(wakePending_, true);
  }
  if (first) wake();
}

void EventLoop::stop() {
  bool first = false;
  {
    std::lock_guard lock(postMutex_);
    stopRequested_ = true;
    first = !std::exchange(wakePending_, true);
  }
  if (first) wake();
}

// One write wakes the loop for every request made before it runs them.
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
  while (!stopped_ && (taskCount_ > 0 || !ready_.empty())) turn();
  runPosted();
  // A task may have failed before any turn, inside spawn.
  throwTaskFailure();
}

void EventLoop::turn() {
  epoll_event events[maxEventsPerWait];
  int timeout = ready_.empty() ? waitTimeout() : 0;
  int count = kernel::epollWait(epollFd_, events, maxEventsPerWait, timeout);
  if (count < 0) {
    // Only a signal may cut a wait short; any other failure would come back
    // at once on every turn, and the loop would spin without serving.
    int code = errno;
    if (code != EINTR) throw std::system_error(code, std::system_category(), "epoll_pwait");
    count = 0;
  }
  for (int i = 0; i < count; ++i) {
    if (events[i].data.ptr == nullptr) {
      std::uint64_t value;
      [[maybe_unused]] auto ignored = ::read(wakeFd_, &value, sizeof value);
      runPosted();
      continue;
    }
    // The target may end its task, but never another descriptor's target.
    static_cast<ReadinessTarget*>(events[i].data.ptr)->onReadiness(events[i].events);
  }
  if (!timers_.empty()) fireTimers();
  // Last, so that runUntilIdle sees the outcome before it blocks again.
  runReady();
  throwTaskFailure();
}

void EventLoop::throwTaskFailure() {
  if (taskFailure_) std::rethrow_exception(std::exchange(taskFailure_, nullptr));
}

// Runs what was ready when the turn began; what becomes ready meanwhile
// (a large body giving way after its slice) waits for the next turn, after
// the readiness reports of the other connections.
void EventLoop::runReady() {
  running_.swap(ready_);
  for (std::coroutine_handle<> coroutine : running_) coroutine.resume();
  running_.clear();
}

void EventLoop::runPosted() {
  {
    std::lock_guard lock(postMutex_);
    takenPosts_.swap(posted_);
    wakePending_ = false;
    if (std::exchange(stopRequested_, false)) stopped_ = true;
  }
  for (auto& work : takenPosts_) work();
  takenPosts_.clear();
}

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
