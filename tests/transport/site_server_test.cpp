#include "server/transport/site_server.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_server.hpp"
#include "tests/support/test_support.hpp"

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

// The connection's own logging of its handler's failure fails: that failure
// leaves the connection's code, ends that connection alone and is logged as
// the failure of serving that peer.
TEST(SiteServer, AFailureBeyondTheHandlerEndsItsConnectionAndIsLogged) {
  FailingHandler handler;
  ThrowingLogger logger(1);
  testing::TestServer server(handler, logger);
  {
    TestClient client(server.port());
    ASSERT_TRUE(client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(client.closedByPeer());
  }
  TestClient other(server.port());
  ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = other.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fine");

  std::vector<std::string> lines = logger.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "http: panic serving 127.0.0.1:";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_NE(lines[0].find(": no room for the line\n"), std::string::npos) << lines[0];
}

// Nothing can catch the failure any more: the worker's loop ends, and with
// it the accept loop, which returns the failure for the fatal line.
TEST(SiteServer, AWorkerWhoseLoopFailsEndsTheAcceptLoop) {
  FailingHandler handler;
  ThrowingLogger logger(-1);
  SiteServer server("127.0.0.1:0", handler, logger, 1);
  auto listener = server.startListening();
  ASSERT_TRUE(listener) << listener.error().text;
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(listener->localAddress.substr(listener->localAddress.rfind(':') + 1)));
  NetError ended;
  std::thread accepting([&] { ended = server.acceptLoop(*listener); });
  TestClient client(port);
  ASSERT_TRUE(client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
  accepting.join();
  EXPECT_EQ(ended.text, "worker: no room for the line");
  EXPECT_EQ(ended.code, 0);
  EXPECT_TRUE(client.closedByPeer());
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
