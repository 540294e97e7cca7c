#include "server/transport/connection_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "server/transport/transport_error.hpp"
#include "tests/support/stream_pair.hpp"

namespace site {
namespace {

using testing::StreamPair;

// Bytes that show where each one sits.
std::string pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 23);
  return bytes;
}

// Reads `wanted` bytes from the peer on a thread of its own, waiting on
// readiness, for writes that wait for room.
class PeerReader {
 public:
  PeerReader(int fd, std::size_t wanted)
      : thread_([this, fd, wanted] {
          char bytes[65536];
          while (got_.size() < wanted) {
            ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n > 0) {
              got_.append(bytes, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
              return;
            } else {
              pollfd readable{fd, POLLIN, 0};
              ::poll(&readable, 1, 5000);
            }
          }
        }) {}
  const std::string& finish() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

Task<std::error_code> writeParts(ConnectionStream& stream, std::span<const std::string_view> parts) {
  co_return co_await stream.write(parts);
}

Task<std::error_code> flushStream(ConnectionStream& stream) { co_return co_await stream.flush(); }

TEST(ConnectionStream, SmallWritesCollectInTheBufferUntilAFlush) {
  StreamPair pair;
  const std::string_view parts[] = {"HTTP/1.1 ", "200 OK\r\n"};
  Step<std::error_code> write = pair.stream().write(parts);
  ASSERT_TRUE(write.await_ready());
  EXPECT_FALSE(write.await_resume());
  EXPECT_TRUE(pair.stream().holdsUnsent());
  EXPECT_EQ(pair.receiveAvailable(), "");
  Step<std::error_code> flush = pair.stream().flush();
  ASSERT_TRUE(flush.await_ready());
  EXPECT_FALSE(flush.await_resume());
  EXPECT_FALSE(pair.stream().holdsUnsent());
  EXPECT_EQ(pair.receiveAvailable(), "HTTP/1.1 200 OK\r\n");
}

TEST(ConnectionStream, AWriteBeyondTheRoomLeavesAfterTheBufferedBytes) {
  StreamPair pair;
  const std::string head = pattern(100, 'a');
  const std::string body = pattern(10000, 'A');
  const std::string_view first[] = {head};
  EXPECT_FALSE(pair.run(writeParts(pair.stream(), first)));
  const std::string_view second[] = {body};
  EXPECT_FALSE(pair.run(writeParts(pair.stream(), second)));
  EXPECT_FALSE(pair.stream().holdsUnsent());
  EXPECT_EQ(pair.receiveAvailable(), head + body);
}

// The socket takes only part of a write: the rest waits for room, which the
// peer makes by reading, and every byte arrives once and in order.
// A write of `parts` too large for the socket waits for room, and the peer
// reads `expected`, whole.
void expectWaitingWriteArrives(StreamPair& pair, std::span<const std::string_view> parts, const std::string& expected) {
  Step<std::error_code> write = pair.stream().write(parts);
  EXPECT_FALSE(write.await_ready());
  PeerReader reader(pair.peer(), expected.size());
  auto body = [&]() -> Task<std::error_code> { co_return co_await std::move(write); };
  EXPECT_FALSE(pair.run(body()));
  EXPECT_EQ(reader.finish(), expected);
}

TEST(ConnectionStream, AWriteWaitsForRoomAndLosesNothing) {
  struct Case {
    const char* name;
    std::size_t buffered;
    std::size_t parts;
    std::size_t partSize;
  } cases[] = {
      {"one large part", 0, 1, 1 << 20},
      {"many parts after buffered bytes", 300, 64, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair;
    pair.shrinkSendBuffer(4096);
    std::string expected = pattern(c.buffered, '0');
    std::vector<std::string> storage;
    for (std::size_t i = 0; i < c.parts; ++i) storage.push_back(pattern(c.partSize, static_cast<char>('A' + i % 26)));
    std::vector<std::string_view> parts(storage.begin(), storage.end());
    for (const std::string& part : storage) expected += part;
    if (c.buffered > 0) {
      const std::string_view first[] = {std::string_view(expected).substr(0, c.buffered)};
      ASSERT_TRUE(pair.stream().write(first).await_ready());
    }
    expectWaitingWriteArrives(pair, parts, expected);
  }
}

// Parts that share their bytes (a chunk's line ending, say) and empty ones,
// over several windows of vectors: a send cut short anywhere goes on from
// the right part.
TEST(ConnectionStream, AWriteOfSharedAndEmptyPartsResumesAtTheRightPart) {
  StreamPair pair;
  pair.shrinkSendBuffer(4096);
  static constexpr std::string_view lineEnd = "\r\n";
  std::vector<std::string> storage;
  for (std::size_t i = 0; i < 300; ++i) storage.push_back(pattern(700 + i % 5, static_cast<char>('A' + i % 26)));
  std::vector<std::string_view> parts;
  std::string expected;
  for (std::size_t i = 0; i < storage.size(); ++i) {
    parts.push_back(storage[i]);
    parts.push_back(lineEnd);
    if (i % 7 == 0) parts.push_back({});
    expected += storage[i];
    expected += lineEnd;
  }
  expectWaitingWriteArrives(pair, parts, expected);
}

TEST(ConnectionStream, AFlushWaitsForRoom) {
  StreamPair pair;
  pair.shrinkSendBuffer(4096);
  // The socket is filled first, by a write too large for the buffer.
  const std::string filler = pattern(1 << 18, 'f');
  const std::string_view fill[] = {filler};
  Step<std::error_code> sending = pair.stream().write(fill);
  const std::string tail = "the end";
  PeerReader reader(pair.peer(), filler.size() + tail.size());
  auto body = [&]() -> Task<std::error_code> { co_return co_await std::move(sending); };
  EXPECT_FALSE(pair.run(body()));
  const std::string_view last[] = {tail};
  ASSERT_TRUE(pair.stream().write(last).await_ready());
  EXPECT_FALSE(pair.run(flushStream(pair.stream())));
  EXPECT_EQ(reader.finish(), filler + tail);
}

// While a write waits for room, the buffer's bytes are still being sent:
// the buffer may be neither given back nor written.
TEST(ConnectionStreamDeathTest, TheBufferIsOwnedUntilItsBytesHaveLeft) {
  const auto whileAWriteWaits = [](auto misuse) {
    StreamPair pair;
    pair.shrinkSendBuffer(4096);
    const std::string_view buffered[] = {"buffered"};
    pair.stream().write(buffered).await_ready();
    const std::string large = pattern(1 << 18, 'w');
    const std::string_view parts[] = {large};
    Step<std::error_code> waiting = pair.stream().write(parts);
    auto body = [&]() -> Task<void> { co_await std::move(waiting); };
    pair.loop().spawn(body());
    misuse(pair.stream());
  };
  EXPECT_DEATH(whileAWriteWaits([](ConnectionStream& stream) { stream.releaseBuffers(); }),
               "a release while the buffer's bytes are being sent");
  EXPECT_DEATH(whileAWriteWaits([](ConnectionStream& stream) {
                 const std::string_view more[] = {"more"};
                 stream.write(more).await_ready();
               }),
               "a write while the buffer's bytes are being sent");
}

TEST(ConnectionStream, AFailedWriteIsRecordedAndLaterWritesFailAtOnce) {
  StreamPair pair;
  ::shutdown(pair.peer(), SHUT_RD);
  const std::string body = pattern(10000, 'x');
  const std::string_view parts[] = {body};
  // The peer's side is gone for reading; the kernel refuses the bytes.
  std::error_code error = pair.run(writeParts(pair.stream(), parts));
  EXPECT_TRUE(error);
  EXPECT_EQ(pair.stream().writeFailure(), error);
  const std::string_view small[] = {"x"};
  Step<std::error_code> later = pair.stream().write(small);
  ASSERT_TRUE(later.await_ready());
  EXPECT_EQ(later.await_resume(), error);
}

TEST(ConnectionStream, ReadsWhatThereIsWithinTheAllowance) {
  StreamPair pair;
  pair.send("GET / HTTP/1.1\r\n");
  pair.stream().setReadAllowance(4);
  ASSERT_EQ(pair.stream().tryRead(), std::error_code{});
  EXPECT_EQ(pair.stream().buffered(), "GET ");
  EXPECT_EQ(pair.stream().readAllowance(), 0u);
  // A read that took what the allowance let it may have left more.
  pair.stream().setReadAllowance(SIZE_MAX);
  ASSERT_EQ(pair.stream().tryRead(), std::error_code{});
  EXPECT_EQ(pair.stream().buffered(), "GET / HTTP/1.1\r\n");
  pair.stream().consume(4);
  EXPECT_EQ(pair.stream().buffered(), "/ HTTP/1.1\r\n");
  // That read came back short: the end is known only after an edge.
  pair.endPeerSending();
  pair.stream().consume(pair.stream().buffered().size());
  auto read = [&]() -> Task<std::error_code> { co_return co_await pair.stream().readMore(); };
  EXPECT_EQ(pair.run(read()), make_error_code(TransportError::endOfStream));
}

TEST(ConnectionStream, ReadMoreWaitsForBytes) {
  StreamPair pair;
  Step<std::error_code> read = pair.stream().readMore();
  ASSERT_FALSE(read.await_ready());
  pair.send("late");
  auto body = [&]() -> Task<std::error_code> { co_return co_await std::move(read); };
  EXPECT_FALSE(pair.run(body()));
  EXPECT_EQ(pair.stream().buffered(), "late");
}

// A short read took all there was: the next read waits for an edge first,
// and bytes that arrive just after the short read make one, whether they
// come before the socket has joined the loop or after.
TEST(ConnectionStream, BytesJustAfterAShortReadAreReadAfterTheirEdge) {
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined" : "not joined");
    StreamPair pair;
    auto readMore = [&]() -> Task<std::error_code> { co_return co_await pair.stream().readMore(); };
    if (joined) {
      // A first wait makes the socket join the loop.
      Step<std::error_code> first = pair.stream().readMore();
      ASSERT_FALSE(first.await_ready());
      pair.send("G");
      auto body = [&]() -> Task<std::error_code> { co_return co_await std::move(first); };
      ASSERT_FALSE(pair.run(body()));
    } else {
      pair.send("G");
      ASSERT_EQ(pair.stream().tryRead(), std::error_code{});
    }
    ASSERT_EQ(pair.stream().buffered(), "G");
    // Drained: no read is tried until the socket reports more.
    EXPECT_EQ(pair.stream().tryRead(), std::nullopt);
    pair.send("ET ");
    EXPECT_EQ(pair.stream().tryRead(), std::nullopt);
    EXPECT_FALSE(pair.run(readMore()));
    EXPECT_EQ(pair.stream().buffered(), "GET ");
  }
}

// A read that filled the buffer may have left bytes in the kernel, which
// the loop would never report again: they are read before any wait.
TEST(ConnectionStream, AReadThatFillsTheBufferIsFollowedByAnother) {
  StreamPair pair;
  pair.stream().takeReadBuffer();
  const std::string bytes = pattern(pair.stream().readBufferSize() + 10, 'a');
  pair.send(bytes);
  ASSERT_EQ(pair.stream().tryRead(), std::error_code{});
  ASSERT_TRUE(pair.stream().readBufferFull());
  pair.stream().consume(20);
  ASSERT_EQ(pair.stream().tryRead(), std::error_code{});
  EXPECT_EQ(pair.stream().buffered(), std::string_view(bytes).substr(20));
}

}  // namespace
}  // namespace site
