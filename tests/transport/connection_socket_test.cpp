/*
 * Puts a ConnectionSocket on one end of a local stream pair and checks how its waits begin, end
 * and fail while the test drives the other end. Each test spawns a coroutine on a single-threaded
 * asio loop, runs that loop for a bounded time, and then checks what the coroutine left behind.
 * Threads that write or read at the far end run beside the loop, since the loop occupies the
 * test's own thread.
 */
#include "server/transport/connection_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace site {
namespace {

using namespace std::chrono_literals;

constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One end served by a ConnectionSocket, the other kept by the test.
struct SocketPair {
  // Both ends are non-blocking, so a call that cannot go on returns EAGAIN instead of stalling the
  // loop's only thread.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    served = fds[0];
    peer = fds[1];
  }
  // The served end is left out: the ConnectionSocket built on it closes it, and a second close
  // could hit an unrelated descriptor that got the same number.
  ~SocketPair() { ::close(peer); }
  int served;
  int peer;
};

// Reads what is there, waiting on EAGAIN as the connection code does.
asio::awaitable<std::string> receiveSome(ConnectionSocket& socket) {
  char bytes[64];
  for (;;) {
    ssize_t got = ::recv(socket.native(), bytes, sizeof bytes, 0);
    if (got > 0) co_return std::string(bytes, static_cast<std::size_t>(got));
    if (got == 0) co_return "<end>";
    if (errno != EAGAIN) co_return "<error>";
    auto [error] = co_await socket.waitReadable();
    if (error) co_return std::string("<").append(error.message()).append(">");
  }
}

TEST(ConnectionSocket, WakesForBytesThatArriveDuringTheWait) {
  asio::io_context context{1};
  SocketPair pair;
  std::string got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        ConnectionSocket socket(context, pair.served);
        got = co_await receiveSome(socket);
      },
      asio::detached);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::send(pair.peer, "abc", 3, 0), 3);
  });
  // Returns as soon as the coroutine is done; the five seconds only bound a wait that never wakes.
  context.run_for(5s);
  writer.join();
  EXPECT_EQ(got, "abc");
}

// The loop sees the bytes arrive while nobody waits: the next wait must not
// sleep until bytes that may never come.
TEST(ConnectionSocket, AWaitAfterAnUnwatchedArrivalEndsAtOnce) {
  asio::io_context context{1};
  SocketPair pair;
  std::string first, second;
  std::atomic<bool> firstRead{false};
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        ConnectionSocket socket(context, pair.served);
        first = co_await receiveSome(socket);
        firstRead = true;
        // The writer sends "two" about a millisecond after firstRead, so it lands well inside this
        // pause, while the loop runs but nothing waits on the socket.
        asio::steady_timer pause(context, 300ms);
        co_await pause.async_wait(useTuple);
        // Waits before any recv, because receiveSome would find the bytes at once and never reach
        // the wait under test.
        auto [error] = co_await socket.waitReadable();
        if (!error) second = co_await receiveSome(socket);
      },
      asio::detached);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::send(pair.peer, "one", 3, 0), 3);
    while (!firstRead) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::send(pair.peer, "two", 3, 0), 3);
  });
  context.run_for(5s);
  writer.join();
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two");
}

TEST(ConnectionSocket, WaitsForWritabilityOnceTheBufferIsFull) {
  asio::io_context context{1};
  SocketPair pair;
  std::size_t sent = 0;
  bool finished = false;
  const std::string chunk(65536, 'x');
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        ConnectionSocket socket(context, pair.served);
        while (sent < 4 * 1024 * 1024) {
          // The minimum keeps the total at exactly 4 MiB, or 64 full chunks. After a partial send
          // the next call starts at the front of chunk again, which makes no difference because
          // every byte is the same.
          ssize_t n = ::send(socket.native(), chunk.data(), std::min(chunk.size(), 4 * 1024 * 1024 - sent), MSG_NOSIGNAL);
          if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
          }
          if (errno != EAGAIN) co_return;
          auto [error] = co_await socket.waitWritable();
          if (error) co_return;
        }
        finished = true;
      },
      asio::detached);
  std::thread reader([&] {
    char sink[65536];
    std::size_t total = 0;
    while (total < 4 * 1024 * 1024) {
      ssize_t n = ::recv(pair.peer, sink, sizeof sink, 0);
      if (n > 0) total += static_cast<std::size_t>(n);
      else if (n == 0 || errno != EAGAIN) return;
      else std::this_thread::sleep_for(1ms);
    }
  });
  context.run_for(10s);
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(sent, 4u * 1024 * 1024);
}

TEST(ConnectionSocket, CloseEndsAPendingWaitAsAborted) {
  asio::io_context context{1};
  SocketPair pair;
  // Held outside the coroutine, so native() can still be asked after the coroutine has ended.
  auto socket = std::make_shared<ConnectionSocket>(context, pair.served);
  std::string got;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { got = co_await receiveSome(*socket); }, asio::detached);
  asio::steady_timer later(context, 50ms);
  later.async_wait([&](std::error_code) { socket->close(); });
  context.run_for(5s);
  EXPECT_EQ(got, std::string("<").append(std::error_code(asio::error::operation_aborted).message()).append(">"));
  EXPECT_EQ(socket->native(), -1);
}

// The loop goes away with the wait pending: the waiting coroutine, and the
// socket in its frame, are destroyed without being resumed.
TEST(ConnectionSocket, ALoopDestroyedWithAPendingWaitFreesTheWaiter) {
  // Declared outside the block so that both outlive the loop, whose destruction also destroys the
  // frame that refers to them.
  SocketPair pair;
  bool resumed = false;
  {
    asio::io_context context{1};
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          ConnectionSocket socket(context, pair.served);
          co_await receiveSome(socket);
          resumed = true;
        },
        asio::detached);
    context.run_for(50ms);
  }
  EXPECT_FALSE(resumed);
  // The served end was closed with the frame: the peer reads the end.
  char byte;
  // An end still open would give -1 with EAGAIN here, so 0 proves the close.
  EXPECT_EQ(::recv(pair.peer, &byte, 1, 0), 0);
}

}  // namespace
}  // namespace site
