#pragma once

#include <system_error>
#include <tuple>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace site {

// A connected, non-blocking socket served by one worker's event loop. Reads
// and writes go straight to the kernel; the loop only wakes the connection
// when a call would block.
//
// Two system calls of the usual reactor pattern are left out:
// - The descriptor joins the loop's readiness set only at its first wait,
//   so a connection that is answered and closed without ever waiting costs
//   neither the registration nor its removal (closing removes it anyway).
// - A wait does not re-arm the descriptor. It is registered edge-triggered
//   once; the loop remembers an edge it saw while nobody waited, and a wait
//   that starts after such an edge ends at once.
// Either way a wait may end without the socket being ready: the caller
// retries its call and waits again on EAGAIN.
//
// All of it runs on the worker's thread only.
class ConnectionSocket {
 public:
  using Reactor = asio::detail::reactor;
  using WaitResult = std::tuple<std::error_code>;

  // Takes ownership of `fd`.
  ConnectionSocket(asio::io_context& context, int fd);
  ~ConnectionSocket() { close(); }
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  int native() const { return fd_; }
  asio::io_context::executor_type executor() const { return context_.get_executor(); }

  asio::awaitable<WaitResult> waitReadable() { return wait(Reactor::read_op); }
  asio::awaitable<WaitResult> waitWritable() { return wait(Reactor::write_op); }

  void shutdownSend();
  // Ends pending waits with operation_aborted and closes the descriptor.
  void close();

 private:
  template <typename Handler>
  class WaitOp;

  asio::awaitable<WaitResult> wait(int opType);
  // 0, or the system error that kept the descriptor out of the loop. Only
  // a connection that waits looks up the loop's reactor.
  int joinLoop();

  asio::io_context& context_;
  Reactor* reactor_ = nullptr;
  Reactor::per_descriptor_data data_ = nullptr;
  int fd_;
  bool joined_ = false;
};

// The loop's operation for one wait. Every readiness report completes it,
// and so does starting it after an edge that nobody waited for; "exhausted"
// makes the loop forget that edge, so the next wait sleeps until a new one.
template <typename Handler>
class ConnectionSocket::WaitOp : public asio::detail::reactor_op {
 public:
  explicit WaitOp(Handler&& handler)
      : reactor_op(asio::error_code(), &WaitOp::perform, &WaitOp::complete), handler_(std::move(handler)) {}

 private:
  static status perform(reactor_op*) { return done_and_exhausted; }

  // `owner` is null when the loop is destroyed with the wait pending: the
  // handler (and the coroutine it would resume) is destroyed unrun.
  static void complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&,
                       std::size_t) {
    auto* op = static_cast<WaitOp*>(base);
    Handler handler(std::move(op->handler_));
    std::error_code error = op->ec_;
    delete op;
    if (owner != nullptr) std::move(handler)(error);
  }

  Handler handler_;
};

inline asio::awaitable<ConnectionSocket::WaitResult> ConnectionSocket::wait(int opType) {
  constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(useTuple), void(std::error_code)>(
      [this, opType](auto handler) {
        using Op = WaitOp<decltype(handler)>;
        auto* op = new Op(std::move(handler));
        if (int code = joinLoop()) {
          op->ec_ = std::error_code(code, std::system_category());
          reactor_->post_immediate_completion(op, false);
          return;
        }
        reactor_->start_op(opType, fd_, data_, op, false, true);
      },
      useTuple);
}

}  // namespace site
