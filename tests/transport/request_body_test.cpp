/*
 * Tests how the unread rest of a request body is dropped. Bytes sent by the peer of a StreamPair
 * reach its stream, dropRest consumes them for the body, and ended, failed and abandoned tell the
 * outcome. Where the drop has to wait, a coroutine on the pair's loop awaits it until the peer
 * sends more or ends.
 */
#include "server/transport/request_body.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/stream_pair.hpp"

namespace site {
namespace {

using testing::StreamPair;

// A length of -1 stands for a request that has no body.
IncomingRequest withLength(std::int64_t length) {
  IncomingRequest request;
  request.contentLength = length;
  return request;
}

// Both limits hold the same byte count but treat a body of exactly that size differently, as the
// table in GivesUpABodyAtTheLimits shows.
constexpr RequestBody::DropLimit beforeAnswer = RequestBody::DropLimit::beforeAnswer(RequestBody::dropLimit);
constexpr RequestBody::DropLimit afterAnswer = RequestBody::DropLimit::afterAnswer(RequestBody::dropLimit);

IncomingRequest chunkedRequest() {
  IncomingRequest request;
  request.chunked = true;
  return request;
}

// Runs one drop on the loop; the peer's `later` bytes are sent only once
// the drop has found nothing more to read and waits.
void drop(StreamPair& pair, RequestBody& body, RequestBody::DropLimit limit, std::string_view later = {},
          RequestBody::ClientCloses clientCloses = RequestBody::ClientCloses::no) {
  bool finished = false;
  // The captures live in this closure, not in the coroutine's frame, so the closure has to outlive
  // the task. It does, as the loop is run before this function returns.
  auto run = [&]() -> Task<void> {
    Step<void> step = body.dropRest(pair.stream(), limit, clientCloses);
    if (!step.await_ready()) {
      // The drop waits: the hand-shake is that it asked for readiness.
      if (!later.empty()) pair.send(later);
      else pair.endPeerSending();
    }
    co_await step;
    finished = true;
  };
  pair.loop().spawn(run());
  pair.loop().runUntilIdle();
  // The loop can go idle with the task still suspended; the flag tells that from a drop that
  // completed.
  EXPECT_TRUE(finished);
}

TEST(RequestBody, AnAbsentBodyHasEnded) {
  RequestBody body(withLength(-1), false);
  EXPECT_TRUE(body.ended());
  EXPECT_FALSE(body.abandoned());
}

// Ten bytes belong to the body, and "GET" begins the next request on the same connection, so it
// must stay in the stream's buffer.
TEST(RequestBody, DropsABufferedBodyAtOnceAndLeavesWhatFollows) {
  StreamPair pair;
  pair.send("0123456789GET");
  RequestBody body(withLength(10), false);
  Step<void> step = body.dropRest(pair.stream(), afterAnswer);
  EXPECT_TRUE(step.await_ready());
  EXPECT_TRUE(body.ended());
  EXPECT_FALSE(body.abandoned());
  EXPECT_EQ(pair.stream().buffered(), "GET");
}

TEST(RequestBody, WaitsForTheRestOfTheBody) {
  StreamPair pair;
  pair.send("01234");
  RequestBody body(withLength(10), false);
  drop(pair, body, afterAnswer, "56789");
  EXPECT_TRUE(body.ended());
  EXPECT_FALSE(body.failed());
  EXPECT_FALSE(body.abandoned());
}

// With no later bytes given, drop ends the peer's sending once the body waits, here five bytes
// short of its ten.
TEST(RequestBody, AnEndBeforeTheBodyEndsFailsIt) {
  StreamPair pair;
  pair.send("01234");
  RequestBody body(withLength(10), false);
  drop(pair, body, afterAnswer);
  EXPECT_TRUE(body.failed());
  EXPECT_FALSE(body.ended());
}

TEST(RequestBody, AMalformedChunkFailsTheBody) {
  StreamPair pair;
  // "zz" is no hexadecimal number, so it cannot be a chunk size.
  pair.send("zz\r\n");
  RequestBody body(chunkedRequest(), false);
  drop(pair, body, afterAnswer);
  EXPECT_TRUE(body.failed());
}

// The limits at their edges: a declared length of the limit is given up
// unread before the answer, read after it; a chunked body of the limit is
// read whole before the answer.
TEST(RequestBody, GivesUpABodyAtTheLimits) {
  const std::int64_t limit = RequestBody::dropLimit;
  struct Case {
    const char* name;
    bool chunked;
    // Counts the body's data alone; the chunk framing comes on top of it.
    std::int64_t size;
    RequestBody::DropLimit when;
    // Abandoned and ended do not exclude each other: a declared body of exactly the limit, dropped
    // after the answer, is read to its end and still counts as abandoned.
    bool abandoned;
    bool ended;
  } cases[] = {
      {"declared below the limit, before", false, limit - 1, beforeAnswer, false, true},
      {"declared at the limit, before", false, limit, beforeAnswer, true, false},
      {"declared at the limit, after", false, limit, afterAnswer, true, true},
      {"declared past the limit, after", false, limit + 1, afterAnswer, true, false},
      {"chunked at the limit, before", true, limit, beforeAnswer, false, true},
      {"chunked past the limit, before", true, limit + 1, beforeAnswer, true, false},
      {"chunked at the limit, after", true, limit, afterAnswer, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair;
    std::string bytes;
    if (c.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(c.size));
      // One chunk holds the whole body, then a zero chunk and an empty line end it. Five bytes
      // would be sent as 5, CRLF, bbbbb, CRLF, 0, CRLF, CRLF.
      bytes = size + std::string(static_cast<std::size_t>(c.size), 'b') + "\r\n0\r\n\r\n";
    } else {
      bytes.assign(static_cast<std::size_t>(c.size), 'b');
    }
    RequestBody body(c.chunked ? chunkedRequest() : withLength(c.size), false);
    // The peer's writes block on a full socket: a thread sends while the
    // loop drops.
    std::thread sender([&] {
      // The thread closes a descriptor of its own, so the pair's stays open. The shutdown before
      // that close acts on the shared socket, so the reading side sees the end of the bytes.
      int fd = ::dup(pair.peer());
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        // A send can fail once the reading side is shut down below. The flag makes that an error
        // which ends the loop, where a SIGPIPE would kill the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (errno != EAGAIN && errno != EINTR) break;
        else {
          pollfd wait{fd, POLLOUT, 0};
          ::poll(&wait, 1, 100);
        }
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
    bool finished = false;
    auto run = [&]() -> Task<void> {
      co_await body.dropRest(pair.stream(), c.when);
      finished = true;
    };
    pair.loop().spawn(run());
    pair.loop().runUntilIdle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(body.abandoned(), c.abandoned);
    EXPECT_EQ(body.ended(), c.ended);
    // Whatever was not dropped is read away, so that the sender ends.
    ::shutdown(pair.stream().socket().native(), SHUT_RD);
    // The thread uses bytes and pair by reference, so it has to be over before they are destroyed
    // at the end of this round.
    sender.join();
  }
}

TEST(RequestBody, ACloseThatFollowsLeavesTheBodyUnread) {
  struct Case {
    const char* name;
    std::string buffered;
    bool abandoned;
  } cases[] = {
      {"all of it buffered", "0123456789", false},
      {"part of it buffered", "01234", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair;
    pair.send(c.buffered);
    // Moves the bytes into the stream's buffer first, because the drop below is expected to decide
    // by what is already buffered.
    ASSERT_TRUE(pair.stream().tryRead());
    RequestBody body(withLength(10), false);
    Step<void> step = body.dropRest(pair.stream(), afterAnswer, RequestBody::ClientCloses::yes);
    EXPECT_TRUE(step.await_ready());
    EXPECT_EQ(body.abandoned(), c.abandoned);
    // Nothing is consumed even when all ten bytes are there. Only the abandoned flag differs:
    // false with the whole body buffered, true with five of ten.
    EXPECT_EQ(pair.stream().buffered(), c.buffered);
  }
}

}  // namespace
}  // namespace site
