/*
 * Spawned coroutines each list their socket in a shared HeldHeads, suspend in waitReadable and
 * store the error code they are resumed with in their own result slot. closeNewest cancels from
 * the newest end, but a cancelled coroutine leaves the list only when the loop next runs. Hence
 * the tests' order: spawn, close, run the loop, then check what is left.
 */
#include "server/runtime/held_heads.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "server/runtime/event_loop.hpp"
#include "server/runtime/task.hpp"

namespace site {
namespace {

// A connection's wait for its head: listed while it waits.
Task<void> waitForHead(HeldHeads& heads, ConnectionSocket& socket, std::optional<std::error_code>& result) {
  // The registration sits in the coroutine's frame, so the socket stays listed across the
  // suspension below and is unlisted when the body ends.
  HeldHeads::Registration held(heads, socket);
  result = co_await socket.waitReadable();
}

TEST(HeldHeads, ClosesTheNewestWaitsAndLeavesTheOlder) {
  EventLoop loop;
  HeldHeads heads;
  constexpr int count = 3;
  std::array<int, count> peers{};
  std::array<std::optional<ConnectionSocket>, count> sockets;
  // An empty slot means the wait has not ended; a default error_code would already read as
  // success.
  std::array<std::optional<std::error_code>, count> results;
  for (int i = 0; i < count; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    peers[i] = pair[1];
    sockets[i].emplace(loop, pair[0]);
    // spawn runs the coroutine up to its wait before returning, so the sockets are listed in the
    // order 0, 1, 2 and 2 is the newest.
    loop.spawn(waitForHead(heads, *sockets[i], results[i]));
  }
  EXPECT_EQ(heads.size(), 3u);

  EXPECT_EQ(heads.closeNewest(2), 2u);
  EXPECT_EQ(heads.size(), 3u) << "listed until their waits have ended";
  // The oldest ends when its peer goes.
  ::close(peers[0]);
  loop.runUntilIdle();

  EXPECT_EQ(results[0], std::error_code{}) << "the oldest was left to its peer";
  EXPECT_EQ(results[1], std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(results[2], std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(sockets[1]->native(), -1);
  EXPECT_EQ(heads.size(), 0u) << "every wait that ended left the list";
  EXPECT_EQ(heads.closeNewest(5), 0u);
  ::close(peers[1]);
  ::close(peers[2]);
}

TEST(HeldHeads, CountsOnlyWhatIsStillOpen) {
  EventLoop loop;
  HeldHeads heads;
  std::array<int, 2> peers{};
  std::array<std::optional<ConnectionSocket>, 2> sockets;
  std::array<std::optional<std::error_code>, 2> results;
  for (int i = 0; i < 2; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    peers[i] = pair[1];
    sockets[i].emplace(loop, pair[0]);
    loop.spawn(waitForHead(heads, *sockets[i], results[i]));
  }
  EXPECT_EQ(heads.closeNewest(1), 1u);
  // Two are listed but the newer is already closed, so a request for 5 closes 1.
  EXPECT_EQ(heads.closeNewest(5), 1u) << "the one closed before is passed over";
  loop.runUntilIdle();
  EXPECT_EQ(heads.size(), 0u);
  for (int peer : peers) ::close(peer);
}

}  // namespace
}  // namespace site
