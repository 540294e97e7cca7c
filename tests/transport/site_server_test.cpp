#include "server/transport/site_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_server.hpp"
#include "tests/support/test_support.hpp"

// A seam over operator new: on the thread that arms it, the allocation
// after `allocationsBeforeFailure` more fails once with std::bad_alloc.
namespace {
thread_local long allocationsBeforeFailure = -1;  // -1: off
thread_local bool allocationFailed = false;

void* allocate(std::size_t size) {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace site {
namespace {

using testing::TestClient;

// Fails at /fail, answers "fine" elsewhere.
class FailingHandler : public RequestHandler {
 public:
  Task<void> handle(ResponseSink& sink, IncomingRequest& request) override {
    if (request.url.path == "/fail") throw std::runtime_error("boom");
    co_await sink.writeBody("fine");
  }
};

// A logger whose first `failures` lines throw, as a logger that cannot
// format its line would; it records the others. Only the worker calls it.
class ThrowingLogger : public testing::RecordingLogger {
 public:
  explicit ThrowingLogger(int failures) : failures_(failures) {}
  void logLine(std::string_view message) override {
    if (failures_ != 0) {
      if (failures_ > 0) --failures_;
      throw std::runtime_error("no room for the line");
    }
    RecordingLogger::logLine(message);
  }

 private:
  int failures_;  // -1: every line
};

// A request that fails its handler loses its connection, and a request on
// another connection is still answered.
void expectFailureThenServed(std::uint16_t port) {
  {
    TestClient client(port);
    ASSERT_TRUE(client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.closedByPeer());
  }
  TestClient other(port);
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = other.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fine");
}

// The connection's own logging of its handler's failure fails: that failure
// leaves the connection's code, ends that connection alone and is logged as
// the failure of serving that peer.
TEST(SiteServer, AFailureBeyondTheHandlerEndsItsConnectionAndIsLogged) {
  FailingHandler handler;
  ThrowingLogger logger(1);
  testing::TestServer server(handler, logger);
  ASSERT_NO_FATAL_FAILURE(expectFailureThenServed(server.port()));

  std::vector<std::string> lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "http: panic serving 127.0.0.1:";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_NE(lines[0].find(": no room for the line\n"), std::string::npos) << lines[0];
}

// The connection could not say its failure, and neither can the worker:
// that connection ends, the worker and the accept loop go on.
TEST(SiteServer, AFailureNothingCanSayEndsOnlyItsConnection) {
  FailingHandler handler;
  ThrowingLogger logger(-1);
  SiteServer server("127.0.0.1:0", handler, logger, 1);
  auto listener = server.startListening();
  ASSERT_TRUE(listener) << listener.error().text;
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(listener->localAddress.substr(listener->localAddress.rfind(':') + 1)));
  NetError ended{-1, ""};
  std::thread accepting([&] { ended = server.acceptLoop(*listener); });
  ASSERT_NO_FATAL_FAILURE(expectFailureThenServed(port));
  server.stop();
  accepting.join();
  EXPECT_EQ(ended.code, 0);
  EXPECT_EQ(ended.text, "server stopped");
}

// Where the connection could not say its failure, the worker says it,
// without the peer, whose text went with the connection.
TEST(SiteServer, AFailureTheConnectionCouldNotSayIsSaidByItsWorker) {
  FailingHandler handler;
  ThrowingLogger logger(2);
  testing::TestServer server(handler, logger);
  ASSERT_NO_FATAL_FAILURE(expectFailureThenServed(server.port()));

  std::vector<std::string> lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "http: panic serving : no room for the line\nexception of type std::runtime_error\n";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
}

AcceptedSocket acceptedFrom(int fd, const char* address, std::uint16_t port) {
  AcceptedSocket accepted{.fd = fd};
  auto* peer = reinterpret_cast<sockaddr_in*>(&accepted.peer);
  peer->sin_family = AF_INET;
  peer->sin_port = htons(port);
  ::inet_pton(AF_INET, address, &peer->sin_addr);
  return accepted;
}

// Every allocation of a connection's start fails in turn: each time that
// socket alone is closed, and the failure is said for its peer; once the
// start is whole, the connection is served.
TEST(SiteServer, AConnectionWhoseStartCannotBeMadeIsClosedAndSaid) {
  FailingHandler handler;
  testing::RecordingLogger logger;
  WorkerContext worker;
  long failed = 0;
  for (long n = 0; n < 100; ++n) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    allocationFailed = false;
    allocationsBeforeFailure = n;
    startConnection(worker, acceptedFrom(pair[0], "127.0.0.1", 1234), handler, logger);
    allocationsBeforeFailure = -1;
    if (!allocationFailed) {
      EXPECT_EQ(worker.loop().taskCount(), 1u);
      const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ASSERT_EQ(::write(pair[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
      worker.loop().runUntilIdle();
      std::string answer(4096, '\0');
      ssize_t got = ::read(pair[1], answer.data(), answer.size());
      ASSERT_GT(got, 0);
      answer.resize(static_cast<std::size_t>(got));
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_TRUE(answer.ends_with("\r\n\r\nfine")) << answer;
      ::close(pair[1]);
      break;
    }
    ++failed;
    EXPECT_EQ(worker.loop().taskCount(), 0u) << "allocation " << n;
    char byte;
    EXPECT_EQ(::read(pair[1], &byte, 1), 0) << "allocation " << n;
    ::close(pair[1]);
    std::vector<std::string> lines = logger.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(failed));
    const std::string prefix = "http: panic serving 127.0.0.1:1234: std::bad_alloc\n";
    EXPECT_EQ(lines.back().substr(0, prefix.size()), prefix) << "allocation " << n;
  }
  // At least the connection's own frame and the loop's record of it.
  EXPECT_GE(failed, 2);
  EXPECT_EQ(worker.loop().taskCount(), 0u);
}

TEST(SiteServer, StopEndsTheAcceptLoop) {
  FailingHandler handler;
  SiteServer server("127.0.0.1:0", handler, plainLogger(), 1);
  auto listener = server.startListening();
  ASSERT_TRUE(listener) << listener.error().text;
  NetError ended{-1, ""};
  std::thread accepting([&] { ended = server.acceptLoop(*listener); });
  server.stop();
  accepting.join();
  EXPECT_EQ(ended.code, 0);
  EXPECT_EQ(ended.text, "server stopped");
}

}  // namespace
}  // namespace site
