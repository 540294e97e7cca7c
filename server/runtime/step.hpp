#pragma once

#include <coroutine>
#include <optional>
#include <utility>

#include "server/runtime/task.hpp"

namespace site {

// What awaiting a step of the request path gives: most steps finish at the
// call (a request already read, an answer that fits the socket), and those
// cost no coroutine frame; a step that must wait hands over to a coroutine
// that finishes the job, and the awaiter waits for it. The choice is the
// awaiter's ready check, so each step has one name and one path.
template <typename Result>
class [[nodiscard]] Step {
 public:
  // Finished at the call, with `result`.
  static Step done(Result result) { return Step(std::move(result)); }
  // Left to `rest`, which may wait.
  static Step waiting(Task<Result> rest) { return Step(std::move(rest)); }

  bool await_ready() const noexcept { return !rest_; }
  bool await_suspend(std::coroutine_handle<> awaiter) { return rest_->await_suspend(awaiter); }
  Result await_resume() { return rest_ ? rest_->await_resume() : std::move(*result_); }

 private:
  explicit Step(Result result) : result_(std::move(result)) {}
  explicit Step(Task<Result> rest) : rest_(std::move(rest)) {}
  std::optional<Result> result_;
  std::optional<Task<Result>> rest_;
};

template <>
class [[nodiscard]] Step<void> {
 public:
  static Step done() { return Step(); }
  static Step waiting(Task<void> rest) { return Step(std::move(rest)); }

  bool await_ready() const noexcept { return !rest_; }
  bool await_suspend(std::coroutine_handle<> awaiter) { return rest_->await_suspend(awaiter); }
  void await_resume() {
    if (rest_) rest_->await_resume();
  }

 private:
  Step() = default;
  explicit Step(Task<void> rest) : rest_(std::move(rest)) {}
  std::optional<Task<void>> rest_;
};

}  // namespace site
