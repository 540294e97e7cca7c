// Requests written back to back on one connection, each of a size that makes
// requests end exactly where the server's 4096-byte read buffer ends, with
// the next ones already waiting in the kernel. Every request is answered.

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/end_to_end/site_end_to_end.hpp"

namespace site::testing {
namespace {

constexpr std::string_view fileBytes = "0123456789";

class PipelinedOverTheWire : public SiteTest {
 protected:
  void SetUp() override { put("f.txt", fileBytes); }
};

// A GET of exactly `size` bytes: the request line, Host and `fields`, then
// one padding field that fills it up.
std::string getOfSize(std::string_view fields, std::size_t size) {
  std::string head = "GET /f.txt HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "X-Pad: ";
  const std::size_t fixed = head.size() + 4;
  if (fixed > size) return {};
  return head + std::string(size - fixed, 'p') + "\r\n\r\n";
}

// A POST of exactly `size` bytes whose body, declared by Content-Length,
// takes all but the head.
std::string postOfSize(std::size_t size) {
  const std::string start = "POST /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  for (std::size_t digits = 1; digits < 8; ++digits) {
    const std::size_t headSize = start.size() + digits + 4;
    if (headSize > size) break;
    const std::string length = std::to_string(size - headSize);
    if (length.size() == digits) return start + length + "\r\n\r\n" + std::string(size - headSize, 'b');
  }
  return {};
}

struct Answer {
  int status;
  std::string contentTypePrefix;
  std::string body;  // empty: not compared (a multipart boundary varies)
};

// Writes `count` copies of `request` in one go from a thread while reading
// the answers; returns how many came, each checked against `expected`.
int pipelineAndCount(std::uint16_t port, const std::string& request, int count, const Answer& expected) {
  TestClient client(port);
  std::string all;
  all.reserve(request.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) all += request;
  std::thread sender([&] { client.send(all); });
  int answered = 0;
  for (; answered < count; ++answered) {
    auto response = client.readResponse(false, 3s);
    if (!response) break;
    EXPECT_EQ(response->status, expected.status) << "answer " << answered;
    EXPECT_EQ(response->field("Content-Type").value_or("").substr(0, expected.contentTypePrefix.size()),
              expected.contentTypePrefix)
        << "answer " << answered;
    if (!expected.body.empty()) {
      EXPECT_EQ(response->body, expected.body) << "answer " << answered;
    }
    if (response->status != expected.status) break;
  }
  // A stalled server leaves the sender blocked on a full window.
  if (answered < count) ::shutdown(client.fd(), SHUT_RDWR);
  sender.join();
  return answered;
}

TEST_F(PipelinedOverTheWire, RequestsEndingOnTheReadBufferAreAllAnswered) {
  struct Kind {
    const char* name;
    std::string fields;
    Answer answer;
  } kinds[] = {
      {"plain file", "", {200, "text/plain", std::string(fileBytes)}},
      {"single range", "Range: bytes=2-4\r\n", {206, "text/plain", "234"}},
      {"multipart ranges", "Range: bytes=0-0,9-9\r\n", {206, "multipart/byteranges; boundary=", ""}},
  };
  struct Size {
    std::size_t bytes;
    int count;
  } sizes[] = {{64, 1000}, {128, 1000}, {1024, 100}, {4096, 20}};
  for (const Size& size : sizes) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size.bytes) + " bytes each");
      const std::string request = getOfSize(kind.fields, size.bytes);
      ASSERT_EQ(request.size(), size.bytes);
      EXPECT_EQ(pipelineAndCount(server_.port(), request, size.count, kind.answer), size.count);
    }
  }
}

TEST_F(PipelinedOverTheWire, RequestsWhoseBodyEndsOnTheReadBufferAreAllAnswered) {
  struct Case {
    std::size_t bytes;
    int count;
  } cases[] = {{1024, 100}, {4096, 20}, {3 * 4096, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes each");
    const std::string request = postOfSize(c.bytes);
    ASSERT_EQ(request.size(), c.bytes);
    EXPECT_EQ(pipelineAndCount(server_.port(), request, c.count, {200, "text/plain", std::string(fileBytes)}),
              c.count);
  }
}

}  // namespace
}  // namespace site::testing
