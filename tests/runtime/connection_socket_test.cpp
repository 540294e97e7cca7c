#include "server/runtime/connection_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace site {
namespace {

using namespace std::chrono_literals;

// One end served by a ConnectionSocket, the other kept by the test.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    served = fds[0];
    peer = fds[1];
  }
  ~SocketPair() { ::close(peer); }
  int served;
  int peer;
};

// Runs the loop until its tasks have ended, or stops it after `limit`.
void runWithin(EventLoop& loop, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, limit, [&] { return finished; })) loop.stop();
  });
  loop.runUntilIdle();
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
}

// Reads what is there, waiting on EAGAIN as the connection code does.
Task<std::string> receiveSome(ConnectionSocket& socket) {
  char bytes[64];
  for (;;) {
    ssize_t got = ::recv(socket.native(), bytes, sizeof bytes, 0);
    if (got > 0) co_return std::string(bytes, static_cast<std::size_t>(got));
    if (got == 0) co_return "<end>";
    if (errno != EAGAIN) co_return "<error>";
    if (std::error_code error = co_await socket.waitReadable())
      co_return std::string("<").append(error.message()).append(">");
  }
}

TEST(ConnectionSocket, WakesForBytesThatArriveDuringTheWait) {
  EventLoop loop;
  SocketPair pair;
  std::string got;
  bool waiting = false;
  auto body = [&]() -> Task<void> {
    ConnectionSocket socket(loop, pair.served);
    waiting = true;
    got = co_await receiveSome(socket);
  };
  // The task runs until its first wait before spawn returns: the bytes
  // arrive while it waits.
  loop.spawn(body());
  ASSERT_TRUE(waiting);
  ASSERT_EQ(got, "");
  ASSERT_EQ(::send(pair.peer, "abc", 3, 0), 3);
  runWithin(loop, 5s);
  EXPECT_EQ(got, "abc");
}

// The loop sees the bytes arrive while nobody waits: the next wait must not
// sleep until bytes that may never come.
TEST(ConnectionSocket, AWaitAfterAnUnwatchedArrivalEndsAtOnce) {
  EventLoop loop;
  SocketPair pair;
  std::string first, second;
  auto body = [&]() -> Task<void> {
    ConnectionSocket socket(loop, pair.served);
    first = co_await receiveSome(socket);
    // The bytes arrive now, and the turn that the yield takes reports them
    // while nobody waits.
    EXPECT_EQ(::send(pair.peer, "two", 3, 0), 3);
    co_await loop.yieldToOthers();
    const std::error_code error = co_await socket.waitReadable();
    if (!error) second = co_await receiveSome(socket);
  };
  loop.spawn(body());
  ASSERT_EQ(::send(pair.peer, "one", 3, 0), 3);
  runWithin(loop, 5s);
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two");
}

// A read that took all there was leaves the socket drained until its next
// edge, and the edges seen before that read were its own: the wait after it
// sleeps until bytes that come later, and wakes for them.
TEST(ConnectionSocket, ADrainedSocketWaitsForTheNextArrival) {
  EventLoop loop;
  SocketPair pair;
  std::string first, second;
  bool drainedAfterRead = false;
  bool drainedAfterEdge = true;
  auto body = [&]() -> Task<void> {
    ConnectionSocket socket(loop, pair.served);
    first = co_await receiveSome(socket);
    // The first wait joined the loop; these bytes are reported while
    // nobody waits, then read whole.
    EXPECT_EQ(::send(pair.peer, "two", 3, 0), 3);
    co_await loop.yieldToOthers();
    drainedAfterEdge = socket.drained();
    char bytes[64];
    EXPECT_EQ(::recv(socket.native(), bytes, sizeof bytes, 0), 3);
    socket.noteDrained();
    drainedAfterRead = socket.drained();
    // Bytes that come only once the wait has begun end it.
    auto sendLater = [&]() -> Task<void> {
      co_await loop.yieldToOthers();
      EXPECT_EQ(::send(pair.peer, "three", 5, 0), 5);
    };
    loop.spawn(sendLater());
    const std::error_code error = co_await socket.waitReadable();
    EXPECT_FALSE(socket.drained());
    if (!error) second = co_await receiveSome(socket);
  };
  loop.spawn(body());
  ASSERT_EQ(::send(pair.peer, "one", 3, 0), 3);
  runWithin(loop, 5s);
  EXPECT_EQ(first, "one");
  EXPECT_FALSE(drainedAfterEdge);
  EXPECT_TRUE(drainedAfterRead);
  EXPECT_EQ(second, "three");
}

TEST(ConnectionSocket, WaitsForWritabilityOnceTheBufferIsFull) {
  EventLoop loop;
  SocketPair pair;
  std::size_t sent = 0;
  bool finished = false;
  const std::string chunk(65536, 'x');
  constexpr std::size_t total = 4 * 1024 * 1024;
  auto body = [&]() -> Task<void> {
    ConnectionSocket socket(loop, pair.served);
    while (sent < total) {
      ssize_t n = ::send(socket.native(), chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno != EAGAIN) co_return;
      if (co_await socket.waitWritable()) co_return;
    }
    finished = true;
  };
  loop.spawn(body());
  std::thread reader([&] {
    char sink[65536];
    std::size_t got = 0;
    while (got < total) {
      ssize_t n = ::recv(pair.peer, sink, sizeof sink, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (n == 0 || errno != EAGAIN) return;
      else {
        pollfd readable{pair.peer, POLLIN, 0};
        ::poll(&readable, 1, -1);
      }
    }
  });
  runWithin(loop, 10s);
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(sent, total);
}

TEST(ConnectionSocket, CloseEndsAPendingWaitAsCanceled) {
  EventLoop loop;
  SocketPair pair;
  auto socket = std::make_shared<ConnectionSocket>(loop, pair.served);
  std::string got;
  auto reader = [&]() -> Task<void> { got = co_await receiveSome(*socket); };
  auto closer = [&]() -> Task<void> {
    co_await loop.sleepFor(50ms);
    socket->close();
  };
  loop.spawn(reader());
  loop.spawn(closer());
  runWithin(loop, 5s);
  EXPECT_EQ(got, std::string("<").append(std::make_error_code(std::errc::operation_canceled).message()).append(">"));
  EXPECT_EQ(socket->native(), -1);
}

// The loop goes away with the wait pending: the waiting coroutine, and the
// socket in its frame, are destroyed without being resumed.
TEST(ConnectionSocket, ALoopDestroyedWithAPendingWaitFreesTheWaiter) {
  SocketPair pair;
  bool resumed = false;
  {
    std::unique_ptr<EventLoop> loop = std::make_unique<EventLoop>();
    auto body = [&]() -> Task<void> {
      ConnectionSocket socket(*loop, pair.served);
      co_await receiveSome(socket);
      resumed = true;
    };
    loop->spawn(body());
    EXPECT_EQ(loop->taskCount(), 1u);
    loop.reset();
  }
  EXPECT_FALSE(resumed);
  // The served end was closed with the frame: the peer reads the end.
  char byte;
  EXPECT_EQ(::recv(pair.peer, &byte, 1, 0), 0);
}

}  // namespace
}  // namespace site
