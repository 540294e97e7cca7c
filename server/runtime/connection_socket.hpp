#pragma once

#include <coroutine>
#include <cstdint>
#include <system_error>

#include "server/runtime/event_loop.hpp"

namespace site {

// A connected, non-blocking socket served by one worker's event loop. Reads
// and writes go straight to the kernel; the loop only wakes the connection
// when a call would block.
//
// The descriptor joins the loop's readiness set only at its first wait, so a
// connection that is answered and closed without ever waiting costs neither
// the registration nor its removal. It is registered edge-triggered, once:
// an edge that arrives while nobody waits is remembered, and a wait that
// starts after it ends at once. Either way a wait may end without the socket
// being ready, so callers wait only after a call said EAGAIN, or after a
// read that took all the kernel held (noteDrained), and retry the call after
// every wait.
//
// All of it runs on the loop's thread only.
class ConnectionSocket final : ReadinessTarget {
 public:
  // Takes ownership of `fd`.
  ConnectionSocket(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {}
  ~ConnectionSocket() {
    // A task destroyed while it waits is not resumed.
    waiter_ = {};
    close();
  }
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  int native() const { return fd_; }
  EventLoop& loop() const { return loop_; }

  class Wait {
   public:
    Wait(ConnectionSocket& socket, std::uint8_t interest) : socket_(socket), interest_(interest) {}
    bool await_ready() { return socket_.startWait(interest_, error_); }
    void await_suspend(std::coroutine_handle<> waiter) {
      socket_.waiter_ = waiter;
      socket_.waitingFor_ = interest_;
    }
    std::error_code await_resume() {
      // Whatever ended it, a read may find bytes again.
      if (interest_ == readable) socket_.drained_ = false;
      return error_ ? error_ : socket_.takeWaitResult();
    }

   private:
    ConnectionSocket& socket_;
    std::error_code error_;
    std::uint8_t interest_;
  };

  // Each ends with an error only when the socket could not join the loop or
  // was closed meanwhile (operation_canceled).
  Wait waitReadable() { return Wait(*this, readable); }
  Wait waitWritable() { return Wait(*this, writable); }

  // A read that came back short, or with EAGAIN, took all the kernel held:
  // until the next readable edge a read would find nothing, and any later
  // arrival is such an edge. Edges noted before the read are its own.
  void noteDrained() {
    drained_ = true;
    seen_ &= static_cast<std::uint8_t>(~readable);
  }
  // Whether a read would find nothing: drained, and no edge or wait since.
  bool drained() const { return drained_; }

  void shutdownSend();
  // Ends a pending wait with operation_canceled and closes the descriptor.
  void close();

 private:
  static constexpr std::uint8_t readable = 1;
  static constexpr std::uint8_t writable = 2;

  void onReadiness(std::uint32_t events) override;
  // True when the wait need not suspend: an edge was remembered, or the
  // socket cannot wait (`error` set).
  bool startWait(std::uint8_t interest, std::error_code& error);
  std::error_code takeWaitResult() { return std::exchange(waitResult_, {}); }

  EventLoop& loop_;
  int fd_;
  std::coroutine_handle<> waiter_;
  std::error_code waitResult_;
  std::uint8_t waitingFor_ = 0;
  // Edges seen while nobody waited for them.
  std::uint8_t seen_ = 0;
  // Directions the peer has ended (or an error has): waits for them end at
  // once, since no further edge comes.
  std::uint8_t ended_ = 0;
  bool joined_ = false;
  bool watchingWrites_ = false;
  bool drained_ = false;
};

}  // namespace site
