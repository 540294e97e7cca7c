#include "server/transport/client_connection.hpp"

#include <arpa/inet.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <new>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/transport/peer_address.hpp"
#include "server/transport/send_policy.hpp"
#include "tests/support/failing_allocation.hpp"
#include "tests/support/failing_kernel.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/test_support.hpp"

namespace site {
namespace {

using testing::escapeBytes;
using testing::maskDate;
using testing::RawResponse;
using testing::RecordingLogger;
using testing::serverHasRead;
using testing::serverIsWatching;
using testing::serverSideOf;
using testing::TestClient;
using testing::TestServer;
using namespace std::chrono_literals;

// Answers "<method> <path>" unless a test gives it something else to do.
class ScriptHandler : public RequestHandler {
 public:
  using Script = std::function<Task<void>(ResponseSink&, IncomingRequest&)>;
  // The default body names the request, such as "GET /a", so a test can tell which request an
  // answer belongs to. It never reads the request's body, which leaves any such bytes for the
  // connection to deal with.
  Task<void> handle(ResponseSink& sink, IncomingRequest& request) override {
    ++calls;
    if (script) {
      // Awaiting the script here keeps sink and request in use by one call at a time and lets its
      // exception leave through handle.
      co_await script(sink, request);
      co_return;
    }
    sink.header().set("Content-Type", "text/plain");
    co_await sink.writeBody(request.method + " " + request.url.path);
  }
  // Runs on the server's thread without a lock, so a test sets it before it sends a request. A
  // lambda coroutine reaches its captures through the closure stored here, which must stay in
  // place while a call is suspended.
  Script script;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> calls{0};
};

// Gives each test its own server, with a call count of 0 and an empty log.
class ConnectionTest : public ::testing::Test {
 protected:
  // The order of the members matters: the server is destroyed first, and so stops while the
  // handler and logger it refers to still exist.
  ScriptHandler handler;
  RecordingLogger logger;
  TestServer server{handler, logger};
};


// How a connection ended, as its client sees it.
enum class End {
  // It carried the next request.
  reused,
  // The end of the stream, and the server's socket gone at once.
  closed,
  // The end of the stream, and the server's socket held a while longer.
  halfClosedThenClosed,
  // A reset: what the client had not read yet may be lost.
  reset,
};

const char* endName(End end) {
  switch (end) {
    case End::reused: return "reused";
    case End::closed: return "closed";
    case End::halfClosedThenClosed: return "half-closed, then closed";
    case End::reset: return "reset";
  }
  return "?";
}

// Reads everything up to the end of the stream or a reset, then tells a
// close from a half-close by how long the server still held its socket.
// `server` is the server's end of the connection.
End readToEnd(TestClient& client, int server, std::string& received) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    pollfd wait{client.fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end within the deadline";
      return End::reused;
    }
    char bytes[65536];
    ssize_t got = ::recv(client.fd(), bytes, sizeof bytes, 0);
    if (got > 0) {
      received.append(bytes, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == ECONNRESET) return End::reset;
    if (got < 0) continue;
    break;
  }
  const auto ended = std::chrono::steady_clock::now();
  // The descriptor is watched, not the peer's address, which a socket that
  // has exchanged both ends no longer reports; nothing else opens a
  // descriptor meanwhile.
  while (server >= 0 && ::fcntl(server, F_GETFD) != -1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // The wait after a half-close is long beside a close that follows the
  // shutdown at once.
  return std::chrono::steady_clock::now() - ended >= sendPolicy::halfCloseWait / 2 ? End::halfClosedThenClosed
                                                                                 : End::closed;
}

// Starts with the line break that ends the status line and finishes with the empty line, so a test
// puts the status text in front and the body behind. There is no Content-Length: the close marks
// the end of the body.
const std::string plainAnswerFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Fills in socket addresses by hand, with no connection made, and checks their text. The
// IPv4-mapped address goes in as an IPv6 one but is expected in dotted form without brackets.
TEST(PeerAddressText, WritesIpv4DottedAndIpv6InBrackets) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* expected;
  } cases[] = {
      {"192.0.2.7", 80, "192.0.2.7:80"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.200.3.45", 8080, "10.200.3.45:8080"},
      {"::ffff:192.0.2.7", 3000, "192.0.2.7:3000"},
      {"::1", 41000, "[::1]:41000"},
      {"2001:db8::5", 1, "[2001:db8::5]:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage peer{};
    socklen_t length = 0;
    // A colon occurs in each IPv6 case and in no IPv4 one, so it chooses the address family.
    if (std::string_view(c.address).find(':') == std::string_view::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(c.port);
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(c.port);
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
      length = sizeof *v6;
    }
    EXPECT_EQ(peerAddressText(reinterpret_cast<sockaddr*>(&peer), length), c.expected);
  }
}


// One exchange over a socket pair on the test's own thread, where the
// allocation seam counts, with its `failAt`-th allocation failing (0: none).
struct Exchange {
  std::string answer;
  bool ended = false;
  // A failure escaped the connection.
  bool escaped = false;
  std::size_t allocations = 0;
};

// `Seam` is armed as Seam(failAt) for the exchange and counts its calls.
template <typename Seam>
Exchange exchangeThrough(WorkerContext& worker, RequestHandler& handler, PlainLogger& logger, std::string_view request,
                         const std::function<Seam*(void*)>& arm) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fds[1], SHUT_WR);
  Exchange exchange;
  // Armed once the connection's frame and its root are made, which the
  // worker's spawn has to answer for, not the connection.
  auto armed = [&](Task<void> connection) -> Task<void> {
    alignas(Seam) unsigned char room[sizeof(Seam)];
    Seam* failing = arm(room);
    try {
      co_await std::move(connection);
    } catch (...) {
      exchange.escaped = true;
    }
    exchange.allocations = failing->count();
    failing->~Seam();
  };
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(1000);
  EXPECT_EQ(::inet_pton(AF_INET, "192.0.2.1", &peer.sin_addr), 1);
  worker.loop().spawn(
      armed(serveConnection(worker, fds[0], handler, logger,
                            PeerAddress::of(reinterpret_cast<const sockaddr*>(&peer), sizeof peer))));
  worker.loop().runUntilIdle();
  char bytes[65536];
  for (;;) {
    ssize_t got = ::recv(fds[1], bytes, sizeof bytes, 0);
    if (got > 0) {
      exchange.answer.append(bytes, static_cast<std::size_t>(got));
      continue;
    }
    // A close that leaves the request unread resets the pair.
    exchange.ended = got == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fds[1]);
  return exchange;
}

Exchange exchangeOnce(WorkerContext& worker, RequestHandler& handler, PlainLogger& logger, std::string_view request,
                      std::size_t failAt) {
  return exchangeThrough<testing::FailingAllocation>(
      worker, handler, logger, request, [&](void* room) { return new (room) testing::FailingAllocation(failAt); });
}

// Wherever an allocation fails on a connection's road, that connection
// closes, the failure is said in the line of a failed handler, and the
// worker goes on to serve the next connection whole.
TEST(ConnectionUnderFailingAllocation, EndsOnlyItsOwnConnection) {
  ScriptHandler handler;
  RecordingLogger logger;
  // A head larger than the read buffer, a body to drop, an answer too long
  // for the response buffer and one of a HEAD request, on a worker with no
  // spares yet, where the road allocates most.
  const std::string request = "GET /first HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(5000, 'l') +
                              "\r\n\r\nPOST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                              "HEAD /third HTTP/1.1\r\nHost: x\r\n\r\nGET /fourth HTTP/1.1\r\nHost: x\r\n\r\n";
  handler.script = [](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    co_await sink.writeBody(request.url.path);
    if (request.url.path == "/fourth") co_await sink.writeBody(std::string(3000, 'f'));
  };
  std::string whole;
  std::size_t allocations = 0;
  {
    WorkerContext worker;
    const Exchange first = exchangeOnce(worker, handler, logger, request, 0);
    ASSERT_TRUE(first.ended);
    ASSERT_NE(first.answer.find("/fourth"), std::string::npos) << escapeBytes(first.answer);
    whole = maskDate(first.answer);
    allocations = first.allocations;
  }
  ASSERT_GT(allocations, 10u);
  for (std::size_t failAt = 1; failAt <= allocations; ++failAt) {
    SCOPED_TRACE(failAt);
    WorkerContext worker;
    const std::size_t linesBefore = logger.lines().size();
    const Exchange failed = exchangeOnce(worker, handler, logger, request, failAt);
    EXPECT_FALSE(failed.escaped);
    EXPECT_TRUE(failed.ended);
    // What left before the failure is the start of the whole answer.
    const std::string sent = maskDate(failed.answer);
    EXPECT_EQ(whole.substr(0, sent.size()), sent);
    std::vector<std::string> lines = logger.lines();
    ASSERT_LE(lines.size(), linesBefore + 1);
    // A connection cut short says why, in the line of a failed handler.
    EXPECT_EQ(lines.size() > linesBefore, sent != whole);
    if (lines.size() > linesBefore) {
      EXPECT_EQ(lines.back().rfind("http: panic serving 192.0.2.1:1000: std::bad_alloc\n", 0), 0u) << lines.back();
    }
    // The worker serves the next connection whole.
    const Exchange next = exchangeOnce(worker, handler, logger, request, 0);
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(maskDate(next.answer), whole);
  }
}


// Wherever a read or write of the connection's socket fails, that
// connection ends and the worker serves the next one whole; an interrupted
// call is made again, and the answer is whole.
TEST(ConnectionUnderFailingKernelCalls, EndsOnlyItsOwnConnection) {
  ScriptHandler handler;
  RecordingLogger logger;
  const std::string request = "GET /first HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(5000, 'l') +
                              "\r\n\r\nPOST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                              "GET /third HTTP/1.1\r\nHost: x\r\n\r\n";
  handler.script = [](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    co_await sink.writeBody(request.url.path);
    if (request.url.path == "/third") co_await sink.writeBody(std::string(3000, 't'));
  };
  auto exchange = [&](WorkerContext& worker, std::size_t failAt, int error) {
    return exchangeThrough<testing::FailingKernel>(
        worker, handler, logger, request, [&](void* room) { return new (room) testing::FailingKernel(failAt, error); });
  };
  WorkerContext first;
  const Exchange whole = exchange(first, 0, 0);
  ASSERT_TRUE(whole.ended);
  ASSERT_NE(whole.answer.find("/third"), std::string::npos) << escapeBytes(whole.answer);
  const std::string wholeAnswer = maskDate(whole.answer);
  ASSERT_GT(whole.allocations, 3u);
  for (int error : {ECONNRESET, EIO, EINTR}) {
    for (std::size_t failAt = 1; failAt <= whole.allocations; ++failAt) {
      SCOPED_TRACE(std::to_string(failAt) + ", errno " + std::to_string(error));
      WorkerContext worker;
      const Exchange failed = exchange(worker, failAt, error);
      EXPECT_FALSE(failed.escaped);
      EXPECT_TRUE(failed.ended);
      const std::string sent = maskDate(failed.answer);
      if (error == EINTR) {
        EXPECT_EQ(sent, wholeAnswer);
      } else {
        EXPECT_EQ(wholeAnswer.substr(0, sent.size()), sent);
      }
      const Exchange next = exchange(worker, 0, 0);
      EXPECT_TRUE(next.ended);
      EXPECT_EQ(maskDate(next.answer), wholeAnswer);
    }
  }
  EXPECT_TRUE(logger.lines().empty());
}

TEST_F(ConnectionTest, AnswersPipelinedRequestsInOrder) {
  TestClient client(server.port());
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.readResponse();
  // The answer to HEAD announces 7 bytes that never follow. Without the flag the client would take
  // the first 7 bytes of the third answer as this body.
  auto second = client.readResponse(true);
  auto third = client.readResponse();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "GET /a");
  EXPECT_EQ(second->field("Content-Length"), "7");  // "HEAD /b" counted, not sent
  EXPECT_EQ(third->body, "GET /c");
}

TEST_F(ConnectionTest, ReadsARequestSplitAtAnyOffset) {
  const std::string request = "GET /split HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
  for (std::size_t split = 1; split < request.size(); ++split) {
    SCOPED_TRACE(split);
    TestClient client(server.port());
    ASSERT_TRUE(client.send(request.substr(0, split)));
    // The second part comes only once the server has read the first.
    ASSERT_TRUE(serverHasRead(client));
    ASSERT_TRUE(client.send(request.substr(split)));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "GET /split");
  }
}

// Each piece comes only once the server has read all before it, so every
// read of the head comes back short and the next one waits for an edge.
TEST_F(ConnectionTest, ReadsHeadsSentOneByteAtATime) {
  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  TestClient client(server.port());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (char byte : request) {
      ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
      ASSERT_TRUE(serverHasRead(client));
    }
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "GET /slow");
  }
}

// Pipelined bytes that end inside the next head, short of the four bytes
// that end the idle wait or short of the head's end: the rest, sent once
// the answers so far are out, is waited for and read.
TEST_F(ConnectionTest, ReadsTheRestOfAPipelinedHeadThatComesLater) {
  const std::string second = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{10}, second.size() - 1}) {
    SCOPED_TRACE(cut);
    TestClient client(server.port());
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + second.substr(0, cut)));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "GET /a");
    ASSERT_TRUE(serverHasRead(client));
    ASSERT_TRUE(client.send(second.substr(cut)));
    auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /b");
  }
}

// The next request arrives while the handler of one read whole with a short
// read still runs and the loop is held: no wait has seen it, and the
// connection goes to wait, not to read. Its socket may have joined the
// loop before, or join it only now.
TEST_F(ConnectionTest, ARequestThatArrivesWhileTheLastIsAnsweredIsServed) {
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined before" : "joins after");
    std::atomic<bool> inFirst{false};
    std::atomic<bool> nextArrived{false};
    handler.script = [&](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
      if (request.url.path == "/first") {
        inFirst = true;
        inFirst.notify_one();
        nextArrived.wait(false);
      }
      co_await sink.writeBody(request.url.path);
    };
    TestClient client(server.port());
    if (joined) {
      ASSERT_TRUE(serverIsWatching(client));
    }
    ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    inFirst.wait(false);
    ASSERT_TRUE(client.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
    int unacknowledged = 1;
    while (::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged != 0) std::this_thread::yield();
    nextArrived = true;
    nextArrived.notify_one();
    auto first = client.readResponse();
    auto second = client.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "/first");
    EXPECT_EQ(second->body, "/second");
  }
}

// The peer's text is made only when asked for, and then is the client's
// address, on every request of the connection.
TEST_F(ConnectionTest, AHandlerThatAsksGetsThePeersAddressText) {
  handler.script = [](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    co_await sink.writeBody(request.remoteAddr());
  };
  TestClient client(server.port());
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  const std::string expected = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, expected);
  }
}

TEST_F(ConnectionTest, AnswersFailedHeadsItselfAndCloses) {
  // The expected text is the whole stream up to the close, so an extra byte or a second answer
  // fails the case too.
  struct Case {
    const char* name;
    std::string request;
    std::string expected;
  } cases[] = {
      {"malformed request line", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request" + plainAnswerFields + "400 Bad Request"},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + plainAnswerFields +
           "400 Bad Request: missing required Host header"},
      {"unsupported coding", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + plainAnswerFields + "Unsupported transfer encoding"},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + plainAnswerFields +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"end of stream inside a head", "GET / HTTP/1.1\r\nHost: x\r\n",
       "HTTP/1.1 400 Bad Request" + plainAnswerFields + "400 Bad Request"},
      {"end of stream before a request", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    // The server must see the end of the stream in the last two cases: one head is cut off before
    // its empty line, and the other connection sends nothing and gets nothing back.
    client.shutdownWrite();
    std::string answer = client.readUntilClose();
    EXPECT_EQ(answer, c.expected) << escapeBytes(answer);
  }
  // The counter covers the whole table: none of these requests may reach the handler.
  EXPECT_EQ(handler.calls, 0);
}

TEST_F(ConnectionTest, AnswersABadRequestLineWithoutWaitingForTheRestOfTheHead) {
  TestClient client(server.port());
  // Has neither the empty line nor an end of stream, so the answer can rest on the request line
  // alone.
  ASSERT_TRUE(client.send("GARBAGE\r\nHost: x\r\n"));
  // The stream stays open: the answer must not wait for the empty line.
  std::string answer = client.readUntilClose(2s);
  EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request" + plainAnswerFields + "400 Bad Request") << escapeBytes(answer);

  TestClient slow(server.port());
  // The counterpart: the request line is well formed and the head is still unfinished, so silence
  // is the right result here.
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(slow.closedByPeer(200ms)) << "a good request line waits for its fields";
  EXPECT_EQ(handler.calls, 0);
}

TEST_F(ConnectionTest, RefusesAHeadBeyondTheAllowanceAndServesOneWithin) {
  auto headWithField = [](std::size_t size) {
    return "GET /big HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(size, 'v') + "\r\n\r\n";
  };
  {
    TestClient client(server.port());
    // 2 MiB is 2097152 bytes, well past the allowance of 1052672 that a later test pins down; the
    // field of 1000000 bytes further down stays within it.
    std::string request = headWithField(2 * 1024 * 1024);
    // The server stops reading at the allowance; send from a thread so the
    // answer can be read meanwhile.
    std::thread sender([&] { client.send(request); });
    std::string answer = client.readUntilClose(10s);
    sender.join();
    EXPECT_EQ(answer, "HTTP/1.1 431 Request Header Fields Too Large" + plainAnswerFields +
                          "431 Request Header Fields Too Large");
  }
  {
    TestClient client(server.port());
    std::string request = headWithField(1000 * 1000);
    std::thread sender([&] { client.send(request); });
    auto response = client.readResponse(false, 10s);
    // Joined ahead of the first ASSERT: a failed one returns from the test, and destroying a
    // thread that is still joinable would end the process.
    sender.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "GET /big");
    // The connection carries on after a head that needed the large buffer.
    ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /next");
  }
}

// A head of exactly `size` bytes that ends with one padding field, after
// `smallFields` fields of ten bytes each.
std::string headOfSize(std::size_t size, std::size_t smallFields) {
  // The close request makes the server end the connection after a served head too, so served and
  // refused sizes can share one check for the close.
  std::string head = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  head.reserve(size);
  for (std::size_t i = 0; i < smallFields; ++i) head += "X-F: 123\r\n";
  head += "X-Pad: ";
  // The 4 leaves room for the closing "\r\n\r\n". For 1052672 bytes without small fields, 54 bytes
  // are already there, so 1052614 are padded; with 100000 small fields it is 52614. The
  // subtraction is unsigned, so size must be at least 58 plus 10 per small field.
  head.append(size - head.size() - 4, 'p');
  head += "\r\n\r\n";
  return head;
}

// Sends from a thread, for a server that may stop reading before the end;
// at the end of the scope the socket is shut down, which ends a send still
// blocked, and the thread is joined.
class BackgroundSend {
 public:
  // Takes the bytes by value, so the caller's string may go away while the thread is still
  // sending.
  BackgroundSend(TestClient& client, std::string bytes)
      : client_(client), bytes_(std::move(bytes)), thread_([this] { client_.send(bytes_); }) {}
  ~BackgroundSend() {
    ::shutdown(client_.fd(), SHUT_RDWR);
    thread_.join();
  }

 private:
  TestClient& client_;
  std::string bytes_;
  // Must stay the last member: members are initialised in this order, and the thread uses the two
  // above as soon as it starts.
  std::thread thread_;
};

TEST_F(ConnectionTest, TheHeadAllowanceCountsEveryByteOfTheHead) {
  // The allowance is 1052672 bytes: a longer head is cut there, inside its
  // final empty line, and refused.
  struct Size {
    // The sizes lie one byte below the allowance, on it and one byte above it, then 4096 and 4097
    // bytes above it.
    std::size_t bytes;
    bool served;
  } sizes[] = {{1052671, true}, {1052672, true}, {1052673, false}, {1056768, false}, {1056769, false}};
  enum class Before { nothing, answeredRequest, pipelinedRequest };
  struct Shape {
    const char* name;
    // Many small fields reach the same total as one long field, which shows that the total counts,
    // however it is divided.
    std::size_t smallFields;
    Before before;
  } shapes[] = {
      {"one long field", 0, Before::nothing},
      {"100000 small fields", 100000, Before::nothing},
      {"second head, after an answer", 0, Before::answeredRequest},
      {"second head, pipelined behind a request", 0, Before::pipelinedRequest},
  };
  const std::string firstRequest = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Shape& shape : shapes) {
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(size.bytes) + " bytes");
      std::string head = headOfSize(size.bytes, shape.smallFields);
      // Checked before a first request is put in front, because the size under test is that of the
      // big head alone.
      ASSERT_EQ(head.size(), size.bytes);
      // Declared ahead of the sender and so destroyed after it: the sender's destructor still
      // needs this socket's descriptor.
      TestClient client(server.port());
      if (shape.before == Before::answeredRequest) {
        ASSERT_TRUE(client.send(firstRequest));
        auto first = client.readResponse();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "GET /first");
      } else if (shape.before == Before::pipelinedRequest) {
        // Both requests go out as one string. The 32 bytes of the first must not count against the
        // second: a head of 1052672 bytes behind it is still served.
        head = firstRequest + head;
      }
      // The server stops reading at the allowance.
      BackgroundSend sender(client, std::move(head));
      // The first answer has to be taken off the stream here, or the checks below would read it in
      // place of the big head's answer.
      if (shape.before == Before::pipelinedRequest) {
        auto first = client.readResponse(false, 10s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->body, "GET /first");
      }
      if (size.served) {
        auto response = client.readResponse(false, 10s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "GET /big");
      } else {
        std::string answer = client.readUntilClose(10s);
        EXPECT_EQ(answer, "HTTP/1.1 431 Request Header Fields Too Large" + plainAnswerFields +
                              "431 Request Header Fields Too Large")
            << escapeBytes(answer.substr(0, 200));
      }
      // Holds for both outcomes: a refusal closes by itself, and a served head asked for the
      // close.
      EXPECT_TRUE(client.closedByPeer(10s));
    }
  }
}

TEST_F(ConnectionTest, ClosesAfterAnsweringARequestWhoseFramingAProxyMayReadOtherwise) {
  // Each request is followed in the same write by one that a proxy framing
  // the body the other way would have seen as the start of the next request.
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // In the second case the chunked body is 13 bytes long, while the Content-Length of 100 would
  // also swallow the 31 bytes of the next request. In the third, "0\r\n\r\n" is exactly the 5
  // declared bytes, although it looks like a last chunk. The HTTP/1.0 answer that closes carries
  // no Connection field, and the one that stays open says keep-alive.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    bool reused;
  } cases[] = {
      {"HTTP/1.0 with Transfer-Encoding, asking to keep alive",
       "POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 7\r\n\r\nPOST /a", false},
      {"HTTP/1.1 with chunked coding and Content-Length",
       "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 7\r\nConnection: "
       "close\r\n\r\nPOST /b",
       false},
      {"HTTP/1.0 asking to keep alive, with Content-Length",
       "POST /c HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 7\r\nConnection: "
       "keep-alive\r\n\r\nPOST /c",
       true},
      {"HTTP/1.1 with chunked coding",
       "POST /d HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 7\r\n\r\nPOST /d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the table, so each case compares with its own starting value.
    const int callsBefore = handler.calls;
    TestClient client(server.port());
    ASSERT_TRUE(client.send(c.request + next));
    if (c.reused) {
      auto first = client.readResponse();
      ASSERT_TRUE(first);
      EXPECT_EQ(maskDate(first->raw), c.answer) << escapeBytes(first->raw);
      auto second = client.readResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "GET /next");
      // Silence for 200 ms after the second answer shows that the connection is still being kept.
      EXPECT_FALSE(client.closedByPeer(200ms));
      EXPECT_EQ(handler.calls, callsBefore + 2);
    } else {
      std::string answer = client.readUntilClose();
      EXPECT_EQ(maskDate(answer), c.answer) << escapeBytes(answer);
      // One call and not two: the bytes behind the first request were never handled as a request.
      EXPECT_EQ(handler.calls, callsBefore + 1);
    }
  }
}

TEST_F(ConnectionTest, UnmetExpectationGets417WithoutTheHandler) {
  TestClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\n\r\n"));
  std::string answer = client.readUntilClose();
  // Unlike the refusals of failed heads, this answer has a Date and an explicit length of 0.
  EXPECT_EQ(maskDate(answer),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(handler.calls, 0);
}

TEST_F(ConnectionTest, ContinueExpectationIsNeverAnsweredAndClosesTheConnection) {
  TestClient client(server.port());
  // The body is held back, as by a client that waits for permission to send it. The mixed case of
  // "100-Continue" is part of the test.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 10\r\n\r\n"));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  // The first answer on the wire must be the final one; an interim 100 would show up here as the
  // wrong status.
  EXPECT_EQ(response->status, 200) << escapeBytes(response->raw);
  EXPECT_EQ(response->field("Connection"), "close");
  // The late body must not be taken for a new request; the close is all that may follow.
  ASSERT_TRUE(client.send("0123456789"));
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(ConnectionTest, AnswersOptionsStarItself) {
  struct Case {
    // 4096 bytes are still read and dropped to keep the connection, while 5000 make the server
    // announce a close.
    const char* name;
    std::size_t bodySize;
    std::string expectedHead;
    bool reused;
  } cases[] = {
      {"no body", 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
      {"4096-byte body is dropped", 4096, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
      {"longer body closes", 5000,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    std::string request = "OPTIONS * HTTP/1.1\r\nHost: x\r\n";
    if (c.bodySize > 0) request += "Content-Length: " + std::to_string(c.bodySize) + "\r\n";
    ASSERT_TRUE(client.send(request + "\r\n" + std::string(c.bodySize, 'b')));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(maskDate(response->raw), c.expectedHead);
    if (c.reused) {
      // The same "*" target with another method does go to the handler. It also shows that a
      // dropped body left no bytes behind to spoil the next request.
      ASSERT_TRUE(client.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "GET *");
    } else {
      EXPECT_TRUE(client.closedByPeer());
    }
  }
  // The two reused connections each made one GET call; the three OPTIONS requests made none.
  EXPECT_EQ(handler.calls, 2);
}

TEST_F(ConnectionTest, DropsUnreadBodiesUpToTheLimit) {
  // The default handler leaves these bodies unread. 100000 bytes are dropped and the connection
  // goes on; 300000 are too many. The chunks of 5 and 6 bytes, with an extension and a trailer,
  // must be skipped to their exact end. In the last case "XX" stands where the line break after 5
  // bytes belongs.
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    bool reused;
  } cases[] = {
      {"100000 declared bytes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       std::string(100000, 'x'), true},
      {"300000 declared bytes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n",
       std::string(300000, 'x'), false},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer-Field: v\r\n\r\n", true},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhelloXX\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    ASSERT_TRUE(client.send(c.head));
    // The server may answer before it has taken the whole body, so the sending must not hold up
    // the reading.
    std::thread sender([&] { client.send(c.body); });
    auto response = client.readResponse();
    sender.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "POST /");
    if (c.reused) {
      // Reuse is the default in HTTP/1.1, so an answer that keeps the connection has no Connection
      // field.
      EXPECT_FALSE(response->field("Connection"));
      ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "GET /after");
    } else {
      EXPECT_EQ(response->field("Connection"), "close");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

// A body still on its way when the head is read: where the request alone
// keeps the connection, it is dropped before the handler runs, which then
// answers once it has ended. An HTTP/1.0 keep-alive depends on how the
// answer ends: the handler runs first, and an answer that ends with the
// close leaves before the rest of the body, which is dropped after it.
TEST_F(ConnectionTest, ABodyOnItsWayIsDroppedBeforeTheHandlerWhereTheRequestKeepsTheConnection) {
  handler.script = [](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    std::string body = request.method + " " + request.url.path;
    if (request.url.path == "/long") body.assign(3000, 'l');
    co_await sink.writeBody(body);
  };
  const std::string length = "Content-Length: 1000\r\n\r\n" + std::string(100, 'b');
  const std::string lengthRest(900, 'b');
  struct Case {
    const char* name;
    std::string request;
    std::string rest;
    // The handler has run, and the answer has left, before the rest is sent.
    bool handledFirst;
    bool answeredFirst;
    bool reused;
  } cases[] = {
      {"HTTP/1.1, a declared length", "POST /a HTTP/1.1\r\nHost: x\r\n" + length, lengthRest, false, false, true},
      {"HTTP/1.1, chunked", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "0\r\n\r\n", false, false, true},
      {"HTTP/1.0 keep-alive, an answer of known length", "POST /a HTTP/1.0\r\nConnection: keep-alive\r\n" + length,
       lengthRest, true, false, true},
      {"HTTP/1.0 keep-alive, an answer that ends with the close",
       "POST /long HTTP/1.0\r\nConnection: keep-alive\r\n" + length, lengthRest, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler.calls = 0;
    TestClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    ASSERT_TRUE(serverHasRead(client));
    // The one worker has left that connection waiting once it answers
    // another.
    {
      TestClient other(server.port());
      ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto answer = other.readResponse();
      ASSERT_TRUE(answer);
    }
    EXPECT_EQ(handler.calls, c.handledFirst ? 2 : 1);
    pollfd answer{client.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&answer, 1, c.answeredFirst ? 5000 : 0), c.answeredFirst ? 1 : 0);
    ASSERT_TRUE(client.send(c.rest));
    if (c.reused) {
      auto response = client.readResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, "POST /a");
      ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "GET /after");
    } else {
      const std::string received = client.readUntilClose();
      EXPECT_EQ(received.substr(received.size() - 3000), std::string(3000, 'l'));
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}


// Every answer the server gives itself, with a body that was sent whole,
// sent in part, not sent, or chunked: the bytes, and how the connection
// ends. A body given up beyond the drop limit leaves input unread, which a
// close would answer with a reset: those connections are half-closed first.
TEST_F(ConnectionTest, OwnAnswersEndAsTheirBodiesLeaveThem) {
  handler.script = [](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    if (request.url.path == "/fail") {
      sink.header().set("Content-Type", "text/plain");
      co_await sink.writeBody(std::string(3000, 'p'));  // the first 2048 are passed on
      throw std::runtime_error("boom");
    }
    co_await sink.writeBody(request.method + " " + request.url.path);
  };
  struct Body {
    const char* name;
    std::string framing;
    std::string bytes;
  };
  const Body sent{"sent", "Content-Length: 100000\r\n", std::string(100000, 'b')};
  const Body partly{"partly sent", "Content-Length: 2097152\r\n", std::string(65536, 'b')};
  const Body notSent{"not sent", "Content-Length: 300000\r\n", ""};
  const Body chunked{"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"};

  const std::string missingHost = "400 Bad Request: missing required Host header";
  const std::string refused = "HTTP/1.1 " + missingHost + plainAnswerFields + missingHost;
  const std::string unsupportedCoding =
      "HTTP/1.1 501 Not Implemented" + plainAnswerFields + "Unsupported transfer encoding";
  const std::string badVersion = "505 HTTP Version Not Supported: unsupported protocol version";
  const std::string unsupportedVersion = "HTTP/1.1 " + badVersion + plainAnswerFields + badVersion;
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large" + plainAnswerFields +
                               "431 Request Header Fields Too Large";
  const std::string expectationFailed =
      "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
  const std::string options = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
  const std::string optionsClosing =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
  const std::string optionsEndedEarly =
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n";
  const std::string failedChunk = "\r\n\r\n800\r\n" + std::string(2048, 'p') + "\r\n";
  const std::string failed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nTransfer-Encoding: chunked" + failedChunk;
  const std::string failedClosing =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked" +
      failedChunk;

  struct Case {
    const char* answer;
    // The head before the body's framing fields, and after them.
    std::string start;
    std::string rest;
    const Body& body;
    std::string expected;
    End end;
    // The client ends its sending side once the head is sent.
    bool endSending = false;
  } cases[] = {
      // A refused head is answered and closed at once: a body behind it
      // that the server has not read makes the close a reset.
      {"400", "POST / HTTP/1.1\r\n", "", sent, refused, End::reset},
      {"400", "POST / HTTP/1.1\r\n", "", partly, refused, End::reset},
      {"400", "POST / HTTP/1.1\r\n", "", notSent, refused, End::closed},
      {"400", "POST / HTTP/1.1\r\n", "", chunked, refused, End::closed},
      {"501", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "", sent, unsupportedCoding,
       End::reset},
      {"501", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "", partly, unsupportedCoding,
       End::reset},
      {"501", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "", notSent, unsupportedCoding,
       End::closed},
      {"501", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "", chunked, unsupportedCoding,
       End::closed},
      {"505", "POST / HTTP/2.0\r\nHost: x\r\n", "", sent, unsupportedVersion, End::reset},
      {"505", "POST / HTTP/2.0\r\nHost: x\r\n", "", partly, unsupportedVersion, End::reset},
      {"505", "POST / HTTP/2.0\r\nHost: x\r\n", "", notSent, unsupportedVersion, End::closed},
      {"505", "POST / HTTP/2.0\r\nHost: x\r\n", "", chunked, unsupportedVersion, End::closed},
      // The head never ends within the allowance, whatever body it declares.
      {"431", "POST / HTTP/1.1\r\nHost: x\r\n", "X-Long: " + std::string(2 << 20, 'a') + "\r\n", sent, tooLarge,
       End::halfClosedThenClosed},
      // A refused expectation closes the body as any answer does: one that
      // is left beyond the limit is given up, and the close waits.
      {"417", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n", "", sent, expectationFailed, End::closed},
      {"417", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n", "", partly, expectationFailed,
       End::halfClosedThenClosed},
      {"417", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n", "", notSent, expectationFailed,
       End::halfClosedThenClosed},
      {"417", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n", "", chunked, expectationFailed, End::closed},
      // "OPTIONS *" reads at most 4096 bytes of its body.
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n", "", sent, optionsClosing, End::halfClosedThenClosed},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n", "", partly, optionsClosing, End::halfClosedThenClosed},
      // A body that the client's end cuts short is a failed read.
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n", "", notSent, optionsEndedEarly, End::closed, true},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n", "", chunked, options, End::reused},
      // A failed handler: what it passed on leaves, its body is closed as
      // after any answer.
      {"handler failure", "POST /fail HTTP/1.1\r\nHost: x\r\n", "", sent, failed, End::closed},
      {"handler failure", "POST /fail HTTP/1.1\r\nHost: x\r\n", "", partly, failedClosing,
       End::halfClosedThenClosed},
      {"handler failure", "POST /fail HTTP/1.1\r\nHost: x\r\n", "", notSent, failedClosing,
       End::halfClosedThenClosed},
      {"handler failure", "POST /fail HTTP/1.1\r\nHost: x\r\n", "", chunked, failed, End::closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + ", body " + c.body.name);
    TestClient client(server.port());
    // The server's end, found while the connection waits for its request.
    int serverEnd = -1;
    for (const auto give = std::chrono::steady_clock::now() + 5s;
         serverEnd < 0 && std::chrono::steady_clock::now() < give;)
      serverEnd = serverSideOf(client.fd());
    ASSERT_GE(serverEnd, 0);
    const std::string request = c.start + c.body.framing + c.rest + "\r\n" + c.body.bytes;
    // A large request blocks its sender until the server reads or closes.
    std::thread sender([&] {
      client.send(request);
      if (c.endSending) client.shutdownWrite();
    });
    std::string received;
    End end = End::reused;
    if (c.end == End::reused) {
      auto answer = client.readResponse();
      sender.join();
      ASSERT_TRUE(answer);
      received = answer->raw;
      ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = client.readResponse();
      EXPECT_TRUE(next && next->body == "GET /next");
    } else {
      end = readToEnd(client, serverEnd, received);
      sender.join();
    }
    EXPECT_EQ(maskDate(received), c.expected) << escapeBytes(received.substr(0, 400));
    EXPECT_EQ(endName(end), std::string(endName(c.end)));
  }
  std::vector<std::string> lines = logger.lines();
  EXPECT_EQ(lines.size(), 4u);
}


// An HTTP/1.0 body without a length runs to the client's end. The answer
// leaves first; the body is never read, so the close waits out the
// half-close.
TEST_F(ConnectionTest, ABodyThatEndsWithTheCloseIsLeftToTheHalfClose) {
  TestClient client(server.port());
  int serverEnd = -1;
  for (const auto give = std::chrono::steady_clock::now() + 5s;
       serverEnd < 0 && std::chrono::steady_clock::now() < give;)
    serverEnd = serverSideOf(client.fd());
  ASSERT_GE(serverEnd, 0);
  ASSERT_TRUE(client.send("POST /upload HTTP/1.0\r\nContent-Length: \r\n\r\n" + std::string(100000, 'u')));
  client.shutdownWrite();
  std::string received;
  const End end = readToEnd(client, serverEnd, received);
  EXPECT_EQ(maskDate(received),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 12\r\n\r\nPOST /upload");
  EXPECT_EQ(endName(end), std::string(endName(End::halfClosedThenClosed)));
}

// A client that resets its connection while a file goes to it by the
// kernel's transfer fails that copy alone.
TEST_F(ConnectionTest, AWriteFailureInTheMiddleOfAFileTransferEndsOnlyItsConnection) {
  testing::TempDir dir;
  const auto path = dir.write("large.bin", std::string(8 << 20, 'f'));
  std::atomic<bool> copyFailed{false};
  handler.script = [&](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    if (request.url.path != "/large") {
      co_await sink.writeBody("fine");
      co_return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    sink.header().set("Content-Type", "application/octet-stream");
    sink.header().set("Content-Length", std::to_string(8 << 20));
    CopyResult copied = co_await sink.copyFromFile(fd, 8 << 20);
    ::close(fd);
    if (copied.error && copied.copied > 0 && copied.copied < (8 << 20)) copyFailed = true;
  };
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The head and the first bytes of the transfer have come.
    std::size_t got = 0;
    char bytes[65536];
    while (got < 200000) {
      ssize_t n = ::recv(client.fd(), bytes, sizeof bytes, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !copyFailed && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  EXPECT_TRUE(copyFailed);
  TestClient other(server.port());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = other.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fine");
}

TEST_F(ConnectionTest, SkipsAnEmptyLineOnlyAfterAPost) {
  TestClient afterPost(server.port());
  // The declared body is "ab"; the line break behind it belongs to neither request.
  ASSERT_TRUE(afterPost.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\nGET /q HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto post = afterPost.readResponse();
  auto get = afterPost.readResponse();
  ASSERT_TRUE(post && get);
  EXPECT_EQ(get->body, "GET /q");

  TestClient afterGet(server.port());
  // The same stray line break after a GET is read as the next request's line, which is empty and
  // gets a 400.
  ASSERT_TRUE(afterGet.send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /q HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(afterGet.readResponse());
  auto refused = afterGet.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
}

TEST_F(ConnectionTest, WaitsForFourBytesOnlyBeforeALaterRequest) {
  // The first request of a connection is read from its first byte.
  EXPECT_EQ(testing::sendAndReceive(server.port(), "\r\n\r\n"),
            "HTTP/1.1 400 Bad Request" + plainAnswerFields + "400 Bad Request");

  // Later, fewer than four bytes and the end of the stream close silently.
  TestClient client(server.port());
  // One full exchange comes first, so that the bytes sent next count as the start of a later
  // request.
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.readResponse());
  // Three bytes, one short of the four that got a 400 on the fresh connection above.
  ASSERT_TRUE(client.send("\r\n\r"));
  client.shutdownWrite();
  EXPECT_EQ(client.readUntilClose(), "");
}

TEST_F(ConnectionTest, KeepsASilentConnectionOpen) {
  TestClient silent(server.port());
  // A connection that has sent nothing must survive the 300 ms and still serve the request that
  // follows.
  EXPECT_FALSE(silent.closedByPeer(300ms));
  ASSERT_TRUE(silent.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = silent.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET /late");
}

// The next request and the client's end arrive together while the loop is
// busy: one edge reports both. The request is read by itself, and the end
// it leaves behind must still close the connection.
TEST_F(ConnectionTest, AnEndThatArrivesWithTheLastRequestClosesTheConnection) {
  std::atomic<bool> inFirst{false};
  std::atomic<bool> restArrived{false};
  handler.script = [&](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    if (request.url.path == "/first") {
      inFirst = true;
      inFirst.notify_one();
      // Holds the loop until the rest has arrived.
      restArrived.wait(false);
    }
    co_await sink.writeBody(request.url.path);
  };
  TestClient client(server.port());
  // The connection waits once, so that its socket has joined the loop.
  ASSERT_TRUE(serverIsWatching(client));
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  inFirst.wait(false);
  ASSERT_TRUE(client.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  client.shutdownWrite();
  // Acknowledged, the request and the end are in the server's socket.
  int unacknowledged = 1;
  while (::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged != 0) std::this_thread::yield();
  restArrived = true;
  restArrived.notify_one();
  auto first = client.readResponse();
  auto second = client.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/first");
  EXPECT_EQ(second->body, "/second");
  EXPECT_TRUE(client.closedByPeer(2s));
}

TEST_F(ConnectionTest, HandlerFailureIsLoggedAndClosesOnlyItsConnection) {
  handler.script = [](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    if (request.url.path != "/fail") {
      co_await sink.writeBody("fine");
      co_return;
    }
    sink.header().set("Content-Type", "text/plain");
    // The other 952 bytes are still held back when the exception is thrown, and must not appear in
    // the answer.
    co_await sink.writeBody(std::string(3000, 'p'));  // the first 2048 are passed on
    throw std::runtime_error("boom");
  };
  TestClient client(server.port());
  ASSERT_TRUE(client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string received = client.readUntilClose();
  // 800 is hexadecimal for 2048, the size of the single chunk that went out before the failure.
  EXPECT_NE(received.find("Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'p') + "\r\n"),
            std::string::npos)
      << escapeBytes(received.substr(0, 300));
  // The last chunk must be missing, or the client would take the cut answer for a complete one.
  EXPECT_EQ(received.find("0\r\n\r\n"), std::string::npos);

  std::vector<std::string> lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The prefix stops at the colon because the client's port differs from run to run.
  std::string prefix = "http: panic serving 127.0.0.1:";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_NE(lines[0].find(": boom\n"), std::string::npos) << lines[0];
  EXPECT_LE(lines[0].size(), 65536u + 200u);

  // A second connection to the same server shows that the failure did not stop its loop.
  TestClient other(server.port());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = other.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fine");
}

TEST_F(ConnectionTest, AVanishedClientFailsOnlyItsOwnConnection) {
  std::atomic<bool> failed{false};
  handler.script = [&](ResponseSink& sink, IncomingRequest& request) -> Task<void> {
    if (request.url.path != "/stream") {
      co_await sink.writeBody("fine");
      co_return;
    }
    std::string piece(65536, 's');
    for (int i = 0; i < 1000; ++i) {
      if (co_await sink.writeBody(piece)) {
        failed = true;
        break;
      }
    }
  };
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Only the first bytes are read: the server is left blocked on a full
    // socket, however fast the machine moves the stream.
    char start[1024];
    ASSERT_GT(::recv(client.fd(), start, sizeof start, 0), 0);
    linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  TestClient other(server.port());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = other.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fine");
  // The streaming handler learns of the reset when its next write fails,
  // which may come after the other answer.
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !failed && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace site
