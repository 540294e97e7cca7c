#pragma once

// A ConnectionStream over one end of a socket pair, the other end kept by
// the test: the server's I/O with the kernel's buffers and backpressure,
// and no TCP, no listener and no timing.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "server/runtime/task.hpp"
#include "server/transport/connection_stream.hpp"
#include "server/transport/worker_context.hpp"

namespace site::testing {

class StreamPair {
 public:
  StreamPair();
  ~StreamPair();
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  WorkerContext& worker() { return worker_; }
  EventLoop& loop() { return worker_.loop(); }
  ConnectionStream& stream() { return stream_; }
  int peer() const { return fds_[1]; }

  // The peer's side: sends all of `bytes` (they must fit the socket).
  void send(std::string_view bytes) const;
  // Reads what the peer has been sent, without waiting.
  std::string receiveAvailable() const;
  // Makes the stream's socket take no more than about this many bytes.
  void shrinkSendBuffer(int bytes) const;
  void endPeerSending() const;

  // Runs `task` on the loop until it ends; the loop runs until idle.
  template <typename T>
  T run(Task<T> task) {
    std::optional<T> result;
    auto body = [&]() -> Task<void> { result.emplace(co_await std::move(task)); };
    loop().spawn(body());
    loop().runUntilIdle();
    return std::move(*result);
  }

 private:
  WorkerContext worker_;
  std::array<int, 2> fds_;
  ConnectionStream stream_;
};

}  // namespace site::testing
