#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "server/runtime/spare_pools.hpp"

namespace site {

template <typename T = void>
class Task;

// Coroutine frames come from the spares of the loop running on the calling
// thread, else from the heap, always in the size of their class.
inline void* allocateFrame(std::size_t size) {
  SparePools* spares = SparePools::current();
  return spares != nullptr ? spares->frames.allocate(size) : FramePool::allocateNew(size);
}
inline void freeFrame(void* frame, std::size_t size) noexcept {
  SparePools* spares = SparePools::current();
  if (spares != nullptr) spares->frames.deallocate(frame, size);
  else ::operator delete(frame);
}

// What every task's promise shares: who resumes when it ends, the failure
// it ended with, and frames taken from the thread's pool.
//
// A task that ends before its start has returned (it never had to wait)
// hands control back by returning from that start, not by resuming its
// awaiter: a loop of such awaits then runs in constant stack depth even
// where the compiler does not turn the resumption into a tail call.
class TaskPromiseBase {
 public:
  enum class Progress : unsigned char { starting, waiting, endedWhileStarting };

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
      TaskPromiseBase& promise = done.promise();
      if (promise.progress_ == Progress::starting) {
        promise.progress_ = Progress::endedWhileStarting;
        return std::noop_coroutine();
      }
      return promise.continuation_;
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { failure_ = std::current_exception(); }

  static void* operator new(std::size_t size) { return allocateFrame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { freeFrame(frame, size); }

 protected:
  template <typename>
  friend class Task;
  // Starts the task for `awaiter`; true when the awaiter must wait for it.
  bool start(std::coroutine_handle<> self, std::coroutine_handle<> awaiter) {
    continuation_ = awaiter;
    progress_ = Progress::starting;
    self.resume();
    if (progress_ == Progress::endedWhileStarting) return false;
    progress_ = Progress::waiting;
    return true;
  }

  std::coroutine_handle<> continuation_ = std::noop_coroutine();
  std::exception_ptr failure_;
  Progress progress_ = Progress::waiting;
};

template <typename T>
class TaskPromise : public TaskPromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& value) {
    value_.emplace(std::forward<U>(value));
  }
  T takeValue() { return std::move(*value_); }

 private:
  std::optional<T> value_;
};

template <>
class TaskPromise<void> : public TaskPromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void takeValue() const noexcept {}
};

// A coroutine that starts when it is awaited and hands control straight
// back to its awaiter when it ends, so a call that completes without
// waiting costs no trip through the event loop. Failures travel to the
// awaiter as exceptions.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = TaskPromise<T>;

  Task(Task&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (coroutine_) coroutine_.destroy();
      coroutine_ = std::exchange(other.coroutine_, {});
    }
    return *this;
  }
  ~Task() {
    if (coroutine_) coroutine_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiter) { return coroutine_.promise().start(coroutine_, awaiter); }
  T await_resume() {
    promise_type& promise = coroutine_.promise();
    if (promise.failure_) std::rethrow_exception(promise.failure_);
    return promise.takeValue();
  }

 private:
  friend class TaskPromise<T>;
  explicit Task(std::coroutine_handle<promise_type> coroutine) : coroutine_(coroutine) {}
  std::coroutine_handle<promise_type> coroutine_;
};

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

}  // namespace site
