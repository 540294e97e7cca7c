/*
 * Runs a real server and a real client over sockets and compares the bytes that reach the client
 * with the bytes a given handler should cause. Tests load a handler object with what it is to do,
 * send a request, and read the answer; that object is shared with the server, so it is set up
 * before the request goes out. After the answer, many tests also check the connection: a second
 * request on it must be answered, or the server must have closed it. Further tests cover the
 * errors that writes return and the copying of files.
 */
#include "server/transport/http_response.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/transport/transport_error.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/test_support.hpp"

namespace site {
namespace {

using testing::escapeBytes;
using testing::maskDate;
using testing::Pace;
using testing::TestClient;
using testing::TestServer;
using namespace std::chrono_literals;

// The tests below that move more than a few kilobytes run twice: over
// loopback as it is, and under backpressure, where the server must wait for
// room in the socket again and again. Both must put the same bytes on the
// wire and decide the same about the connection.
const auto paces = ::testing::Values(Pace::fast, Pace::backpressure);
// GoogleTest appends this text to the name of each test run, so it must be distinct for each pace.
std::string paceName(const ::testing::TestParamInfo<Pace>& info) { return testing::paceName(info.param); }

// What a test handler does: fields, an optional status, then body writes.
struct Recipe {
  // Added in this order with add, not set, so a name given twice stays two fields.
  std::vector<std::pair<std::string, std::string>> fields;
  // Zero leaves writeStatus uncalled, and the answer then goes out as 200.
  int status = 0;
  // One write call for each entry. An empty list makes no call at all, while a list holding an
  // empty string makes one call with no bytes.
  std::vector<std::string> writes;
  // The last write says that it ends the body.
  bool lastEnds = false;
  // A write after the end, which must be refused.
  bool writeAfterEnd = false;
};

// One object answers all requests of its test. It reads the recipe anew for each request, while
// errors and returned keep growing across requests, so a test that reads errors clears it
// beforehand.
class RecipeHandler : public RequestHandler {
 public:
  // Fields go in first, then the status, then the body, so that the head is settled before the
  // first write can send it.
  Task<void> handle(ResponseSink& sink, IncomingRequest&) override {
    for (const auto& [name, value] : recipe.fields) sink.header().add(name, value);
    if (recipe.status != 0) sink.writeStatus(recipe.status);
    // A refused write does not end the loop: its error is recorded and the next write is still
    // tried, so that a test sees one result for each write.
    for (std::size_t i = 0; i < recipe.writes.size(); ++i) {
      // Only the final entry can be the ending write. With lastEnds set and no writes at all, the
      // loop does not run and the body ends with the handler's return as usual.
      const bool last = recipe.lastEnds && i + 1 == recipe.writes.size();
      std::error_code error = last ? co_await sink.writeLastBody(recipe.writes[i])
                                   : co_await sink.writeBody(recipe.writes[i]);
      errors.push_back(error);
    }
    if (recipe.writeAfterEnd) errors.push_back(co_await sink.writeBody("more"));
    // An answer ended by its last write may reach the client before the
    // handler has returned; tests that read `errors` wait for this.
    returned.fetch_add(1, std::memory_order_release);
    // Wakes the waiter in awaitReturns. The count has gone up by then with release order, so
    // whoever reads it with acquire also sees the errors pushed before it.
    returned.notify_all();
  }
  // Waits until `count` handlers in all have returned.
  void awaitReturns(int count) {
    // wait blocks only while the count still equals the value just read. A return that lands
    // between the load and the wait therefore ends the wait at once, and no wake-up is lost. The
    // count runs over the handler's whole life, so callers add to an earlier reading of it instead
    // of passing 1.
    for (int now = returned.load(std::memory_order_acquire); now < count; now = returned.load(std::memory_order_acquire))
      returned.wait(now, std::memory_order_acquire);
  }
  Recipe recipe;
  // A plain vector with no lock of its own. It holds one entry for each write tried, in order,
  // with an empty code for success.
  std::vector<std::error_code> errors;
  // Counts up only; no test sets it back.
  std::atomic<int> returned{0};
};

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

// Bytes that name their own offset, so a misplaced slice shows.
std::string patternBytes(std::size_t size) {
  // The text runs "[0][1][2]" and so on, so a shorter pattern is the beginning of every longer
  // one. For size 10 the loop stops at the 12 bytes "[0][1][2][3]", and the resize cuts them to
  // "[0][1][2][". It is printable text, which is why files filled with it are expected to be
  // sniffed as text/plain.
  std::string out;
  // The last block may run past size before it is cut; the 16 extra bytes leave room for it
  // without another allocation.
  out.reserve(size + 16);
  for (std::size_t block = 0; out.size() < size; ++block) {
    out.push_back('[');
    out.append(std::to_string(block));
    out.push_back(']');
  }
  out.resize(size);
  return out;
}

// The body as handler writes of `size` bytes each (the last one shorter).
std::vector<std::string> pieces(std::string_view body, std::size_t size) {
  // Cutting 40000 bytes by 3000 gives 13 full pieces and one of 1000. An empty body gives no
  // pieces. The size must be above zero, since a size of zero would remove nothing and the loop
  // would not end.
  std::vector<std::string> out;
  for (; !body.empty(); body.remove_prefix(std::min(size, body.size())))
    out.emplace_back(body.substr(0, std::min(size, body.size())));
  return out;
}

// The body chunked as the response buffer passes it on, however it was
// written: full buffers of 2048 bytes, then the rest, then the last chunk.
std::string chunkedBy2048(std::string_view body) {
  // A body of 5000 bytes becomes chunks of 2048, 2048 and 904 bytes, headed 800, 800 and 388 in
  // hexadecimal. An empty body leaves only the last chunk, "0" and two line ends.
  std::string out;
  for (; !body.empty(); body.remove_prefix(std::min<std::size_t>(2048, body.size()))) {
    // substr stops at the end of the view, so the final chunk takes just what is left.
    std::string_view chunk = body.substr(0, 2048);
    char size[16];
    // Lower-case hexadecimal without leading zeros, as the comparison is byte for byte. The
    // longest text here is "800" with its line end, well within the 16 bytes.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out.append(size).append(chunk).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// The rows fill this by position, so the order of the members is part of the table's format.
struct FramingCase {
  const char* name;
  std::string request;
  Recipe recipe;
  std::string expected;  // head and body as on the wire, Date masked
  // True asks for a second answer on the same connection, false for the server to close it after
  // the first.
  bool reused;
};

// A fresh handler and server for each test and pace. The handler is declared before the server
// that uses it, so it is built first and destroyed last.
class ResponseFraming : public ::testing::TestWithParam<Pace> {
 protected:
  RecipeHandler handler;
  TestServer server{handler, GetParam()};
};

// Each row gets its own connection to the one server. The whole raw answer is compared, chunk
// sizes included, so a change in how the body is buffered shows here even if the decoded body
// stays the same.
TEST_P(ResponseFraming, WritesTheExpectedBytesAndDecidesReuse) {
  const std::string get11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string text = "Content-Type: text/plain\r\n";
  // The head shared by the rows whose text body outgrows the buffer with no length declared.
  const std::string chunkedText = "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Large enough to fill the socket under backpressure many times over.
  const std::string large = patternBytes(40000);
  // As a field value this alone exceeds the send buffer used under backpressure, which puts the
  // waiting inside the head and not the body.
  const std::string bigValue = repeat('v', 30000);
  // The handler's fields come first, sorted by name, then the added lines in the order Date,
  // Content-Length, Content-Type, Connection, Transfer-Encoding. In the row of small writes, 2000
  // bytes leave room for 48 of the next 100, so the chunks are 2048 and 52 bytes, in hexadecimal
  // 800 and 34. In the chunked requests 2710 is 10000 in hexadecimal. A declared length of 5 with
  // 3 bytes written costs the connection, because the client still waits for two bytes that will
  // not come.
  const FramingCase cases[] = {
      {"nothing written: 200 with length 0", get11, {}, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       true},
      {"2048 bytes fit the buffer and carry a length", get11, {{{"Content-Type", "text/plain"}}, 0, {repeat('a', 2048)}},
       "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nContent-Length: 2048\r\n\r\n" + repeat('a', 2048), true},
      {"2049 bytes in one write are chunked at 2048", get11,
       {{{"Content-Type", "text/plain"}}, 0, {repeat('a', 2049)}},
       "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + repeat('a', 2048) +
           "\r\n1\r\na\r\n0\r\n\r\n",
       true},
      {"small writes fill the buffer before a chunk leaves", get11,
       {{{"Content-Type", "text/plain"}}, 0, {repeat('a', 2000), repeat('b', 100)}},
       "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + repeat('a', 2000) +
           repeat('b', 48) + "\r\n34\r\n" + repeat('b', 52) + "\r\n0\r\n\r\n",
       true},
      {"HTTP/1.0 without a length ends with the close", "GET / HTTP/1.0\r\n\r\n",
       {{{"Content-Type", "text/plain"}}, 0, {repeat('a', 2049)}},
       "HTTP/1.0 200 OK\r\n" + text + "Date: <date>\r\n\r\n" + repeat('a', 2049), false},
      {"sniffed type after the length", get11, {{}, 0, {"hello"}},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello",
       true},
      {"304 drops the body fields but keeps Date", get11,
       {{{"Content-Type", "text/html"}, {"Content-Length", "10"}, {"Etag", "\"v1\""}}, 304, {"refused"}},
       "HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\nDate: <date>\r\n\r\n", true},
      {"204 keeps Content-Type", get11, {{{"Content-Type", "text/html"}}, 204, {}},
       "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nDate: <date>\r\n\r\n", true},
      {"redirect without body", get11, {{{"Location", "/docs/"}}, 301, {}},
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /docs/\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"fields sorted, values cleaned, non-token names skipped", get11,
       {{{"Zeta", "1"}, {"Alpha", " a\nb\r "}, {"Zeta", "2"}, {"Bad Name", "x"}, {"Beta", "\r\n"}, {"Date", "today"}},
        0,
        {}},
       "HTTP/1.1 200 OK\r\nAlpha: a b\r\nBeta: \r\nDate: today\r\nZeta: 1\r\nZeta: 2\r\nContent-Length: 0\r\n\r\n",
       true},
      {"HTTP/1.0 keep-alive with a length stays open", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{}, 0, {"hi"}},
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nhi",
       true},
      {"HTTP/1.0 keep-alive without a length closes", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {{{"Content-Type", "text/plain"}}, 0, {repeat('a', 2049)}},
       "HTTP/1.0 200 OK\r\n" + text + "Date: <date>\r\n\r\n" + repeat('a', 2049), false},
      {"HTTP/1.0 plain closes without a Connection field", "GET / HTTP/1.0\r\n\r\n", {{}, 0, {"hi"}},
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi",
       false},
      {"close intent: Connection close after the type", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {{}, 0, {"hi"}},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nhi",
       false},
      {"close intent: Connection close before Transfer-Encoding",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {{{"Content-Type", "text/plain"}, {"Connection", "upgrade"}}, 0, {repeat('a', 2049)}},
       "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           repeat('a', 2048) + "\r\n1\r\na\r\n0\r\n\r\n",
       false},
      {"handler Connection close is kept in its place", get11, {{{"Connection", "close"}}, 0, {}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", false},
      {"short body against a declared length closes", get11,
       {{{"Content-Length", "5"}, {"Content-Type", "text/plain"}}, 0, {"abc"}},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + text + "Date: <date>\r\n\r\nabc", false},
      {"bytes beyond the declared length are refused", get11,
       {{{"Content-Length", "3"}, {"Content-Type", "text/plain"}}, 0, {"abc", "def"}},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + text + "Date: <date>\r\n\r\nabc", false},
      {"invalid handler length is dropped", get11, {{{"Content-Length", "-1"}}, 0, {"abc"}},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc",
       true},
      {"HEAD counts the body and sends none", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       {{{"Content-Type", "text/plain"}}, 404, {"404 page not found\n"}},
       "HTTP/1.1 404 Not Found\r\n" + text + "Date: <date>\r\nContent-Length: 19\r\n\r\n", true},
      {"HEAD with the handler's length and no writes", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       {{{"Content-Length", "100"}}, 0, {}}, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: <date>\r\n\r\n", true},
      {"HEAD with nothing gets no length", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n", true},
      {"status without a phrase", get11, {{}, 599, {}},
       "HTTP/1.1 599 \r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"a head larger than the write buffer", get11, {{{"X-Big", repeat('v', 10000)}}, 0, {"ok"}},
       "HTTP/1.1 200 OK\r\nX-Big: " + repeat('v', 10000) +
           "\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok",
       true},
      {"HTTP/2 preface is answered once and closed", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.2 is answered as HTTP/1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", {},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
      {"a chunked body of many buffers in one write", get11, {{{"Content-Type", "text/plain"}}, 0, {large}},
       chunkedText + chunkedBy2048(large), true},
      {"a chunked body of many writes that straddle the buffer", get11,
       {{{"Content-Type", "text/plain"}}, 0, pieces(large, 3000)}, chunkedText + chunkedBy2048(large), true},
      {"a declared length in writes of several buffers", get11,
       {{{"Content-Length", "40000"}, {"Content-Type", "text/plain"}}, 0, pieces(large, 15000)},
       "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n" + text + "Date: <date>\r\n\r\n" + large, true},
      {"HTTP/1.0 without a length: a large body ends with the close", "GET / HTTP/1.0\r\n\r\n",
       {{{"Content-Type", "text/plain"}}, 0, pieces(large, 5000)},
       "HTTP/1.0 200 OK\r\n" + text + "Date: <date>\r\n\r\n" + large, false},
      {"close intent: a large body of declared length, then the close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {{{"Content-Length", "40000"}, {"Content-Type", "text/plain"}}, 0, {large}},
       "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n" + text + "Date: <date>\r\nConnection: close\r\n\r\n" + large,
       false},
      {"close intent: a large chunked body, then the close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {{{"Content-Type", "text/plain"}}, 0, pieces(large, 7000)},
       "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedBy2048(large),
       false},
      {"HEAD with a head larger than the socket takes", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       {{{"Content-Type", "text/plain"}, {"X-Big", bigValue}}, 0, {"counted"}},
       "HTTP/1.1 200 OK\r\n" + text + "X-Big: " + bigValue + "\r\nDate: <date>\r\nContent-Length: 7\r\n\r\n", true},
      {"304 with a head larger than the socket takes", get11,
       {{{"Content-Length", "10"}, {"Etag", "\"v1\""}, {"X-Big", bigValue}}, 304, {"refused"}},
       "HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\nX-Big: " + bigValue + "\r\nDate: <date>\r\n\r\n", true},
      {"an unread request body of declared length is dropped before a large answer",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n" + patternBytes(30000),
       {{{"Content-Type", "text/plain"}}, 0, {large}}, chunkedText + chunkedBy2048(large), true},
      {"an unread chunked request body is dropped before a large answer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + patternBytes(10000) +
           "\r\n2710\r\n" + patternBytes(10000) + "\r\n0\r\n\r\n",
       {{{"Content-Length", "40000"}, {"Content-Type", "text/plain"}}, 0, pieces(large, 15000)},
       "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n" + text + "Date: <date>\r\n\r\n" + large, true},
      {"close intent: an unread chunked request body is dropped after a large answer",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" +
           patternBytes(10000) + "\r\n0\r\n\r\n",
       {{{"Content-Type", "text/plain"}}, 0, {large}},
       "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedBy2048(large),
       false},
      // The body is left unread in the kernel: a plain close would reset the
      // connection and could throw away the answer before the client read it.
      {"close intent: an unread request body of declared length, and the large answer still arrives whole",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 30000\r\n\r\n" + patternBytes(30000),
       {{{"Content-Type", "text/plain"}}, 0, {large}},
       "HTTP/1.1 200 OK\r\n" + text + "Date: <date>\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedBy2048(large),
       false},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the client connects, because the handler reads it as soon as the request arrives.
    handler.recipe = c.recipe;
    TestClient client(server.port(), GetParam());
    ASSERT_TRUE(client.send(c.request));
    // An answer to HEAD may carry a Content-Length with no body behind it. The reader has to be
    // told, or it would wait for those bytes.
    bool bodyless = c.request.starts_with("HEAD");
    std::optional<testing::RawResponse> response = client.readResponse(bodyless);
    // Ends the whole test and not just this row, since the lines below read the response.
    ASSERT_TRUE(response);
    // The Date is the server's current time, so it is masked before comparing. On failure the
    // bytes are printed escaped, which makes line ends visible.
    EXPECT_EQ(maskDate(response->raw), c.expected) << escapeBytes(maskDate(response->raw));
    if (c.reused) {
      // The request is sent again unchanged on the same connection. Of the second answer only its
      // arrival is checked.
      ASSERT_TRUE(client.send(c.request));
      EXPECT_TRUE(client.readResponse(bodyless)) << "connection was not reused";
    } else {
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

// Covers every TEST_P of this fixture, including those defined further down, so a new one needs no
// registration of its own.
INSTANTIATE_TEST_SUITE_P(Pace, ResponseFraming, paces, paceName);

// A body whose last write says it ends leaves the same bytes as one whose
// end comes with the handler's return: the same chunks, the same last
// chunk, for every way the body can be delimited.
TEST_P(ResponseFraming, ALastWriteFramesTheBodyAsTheHandlersEndWould) {
  // The requests reach the different ways to delimit a body: by length or chunks for HTTP/1.1, by
  // the close for HTTP/1.0, and no body at all for HEAD.
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: x\r\n\r\n",
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  struct Shape {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The size of the response buffer, the same 2048 that chunkedBy2048 cuts by. The shapes are
  // counted from it, so both must change together if the buffer does.
  const std::size_t onePass = 2048;
  // The sizes sit on and just past the edges. Writes of 100 and 2 * 2048 - 100 bytes add up to
  // exactly 4096, so the second one ends on a full buffer. 34 * 2048 is 69632 bytes, tried as it
  // is and with one byte more. In the last shape 10 + 9000 matches the declared 9010, so the
  // length is kept exactly.
  const Shape shapes[] = {
      {"empty", {""}, {}},
      {"one byte", {"x"}, {}},
      {"exactly a buffer", {patternBytes(onePass)}, {}},
      {"a buffer and a byte", {patternBytes(onePass + 1)}, {}},
      {"two buffers exactly", {patternBytes(2 * onePass)}, {}},
      {"a page of 64 KiB and a line", {patternBytes(65536 + 300)}, {}},
      {"as many buffers as one write takes", {patternBytes(34 * onePass)}, {}},
      {"one byte beyond one write", {patternBytes(34 * onePass + 1)}, {}},
      {"far beyond one write", {patternBytes(200000)}, {}},
      {"after buffered bytes", {patternBytes(100), patternBytes(5000)}, {}},
      {"after buffered bytes, ending a buffer exactly", {patternBytes(100), patternBytes(2 * onePass - 100)}, {}},
      {"after a head already sent, nothing more", {patternBytes(3000), ""}, {}},
      {"after a head already sent, a few bytes", {patternBytes(3000), "tail"}, {}},
      {"of a declared length", {patternBytes(10), patternBytes(9000)}, {{"Content-Length", "9010"}}},
  };
  for (const std::string& request : requests) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(request.substr(0, request.find('\r')) + ": " + shape.name);
      // Indexed by lastEnds: the first answer ends with the handler's return, the second with its
      // last write.
      std::string answers[2];
      for (bool lastEnds : {false, true}) {
        handler.recipe = Recipe{shape.fields, 0, shape.writes, lastEnds};
        // A new connection for each run, as the HTTP/1.0 answers end theirs.
        TestClient client(server.port(), GetParam());
        ASSERT_TRUE(client.send(request));
        std::optional<testing::RawResponse> response = client.readResponse(request.starts_with("HEAD"));
        ASSERT_TRUE(response);
        answers[lastEnds] = maskDate(response->raw);
      }
      // The two answers are compared with each other and not with literal text; the literal bytes
      // are the business of the table test above.
      EXPECT_EQ(answers[1], answers[0]);
    }
  }
}

// The write after the end must fail and must leave no trace on the wire. Ten bytes stay in the
// buffer and go out with a length, while 5000 bytes are chunked, so both framings are tried.
TEST_P(ResponseFraming, AWriteAfterTheBodysEndIsRefused) {
  for (std::size_t size : {std::size_t{10}, std::size_t{5000}}) {
    // The two flags make the single write the ending one and add the write of "more" after it.
    handler.recipe = Recipe{{}, 0, {patternBytes(size)}, true, true};
    handler.errors.clear();
    // Read before the request is sent, so that one more than this means the return of the handler
    // for this request.
    const int returnedBefore = handler.returned.load();
    TestClient client(server.port(), GetParam());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::optional<testing::RawResponse> response = client.readResponse(false);
    ASSERT_TRUE(response);
    // Only the tail is compared, as the head differs between the sizes. Bytes of the refused write
    // after the body would push the expected text away from the end.
    EXPECT_TRUE(maskDate(response->raw).ends_with(size == 10 ? patternBytes(10) : chunkedBy2048(patternBytes(size))));
    // The answer may arrive before the handler's write after the end.
    handler.awaitReturns(returnedBefore + 1);
    // Two results are due: the ending write, which succeeds, and the one after it. The size is
    // asserted before the entries are indexed.
    ASSERT_EQ(handler.errors.size(), 2u);
    EXPECT_FALSE(handler.errors[0]);
    EXPECT_TRUE(handler.errors[1]);
  }
}

// Backpressure holds only while the server's end of a connection keeps the
// small send buffer it inherits from the listener: a server that sized its
// sockets itself would quietly make those runs fast ones.
TEST(BackpressurePace, TheServersEndOfAConnectionKeepsTheSmallSendBuffer) {
  RecipeHandler handler;
  TestServer server(handler, Pace::backpressure);
  TestClient client(server.port(), Pace::backpressure);
  // Once answered, the connection has been accepted and served.
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.readResponse());
  // The server runs in this same process, so its descriptor for the connection can be found from
  // the client's and queried directly.
  int serverEnd = testing::serverSideOf(client.fd());
  ASSERT_GE(serverEnd, 0);
  int size = 0;
  // getsockopt reads this as the room available and overwrites it with the size it filled in, so
  // it must be set beforehand.
  socklen_t length = sizeof size;
  ASSERT_EQ(::getsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  // Linux reports twice the size that was set, to count its own bookkeeping, so the limit applies
  // to the doubled figure.
  EXPECT_LE(size, 8192);
}

// Answers of a few bytes: the socket always has room for them, so one pace
// is enough.
class SmallResponseFraming : public ::testing::Test {
 protected:
  RecipeHandler handler;
  TestServer server{handler};
};

// Lengths of plain digits are read on a short path, all others by the
// general rules: both must agree on what is kept and what it declares.
TEST_F(SmallResponseFraming, HandlerLengthsAreReadAlikeOnEitherPath) {
  const std::string get11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string sniffed = "Content-Type: text/plain; charset=utf-8\r\n";
  // A dropped length is replaced by the counted one, which stands after Date with the added lines.
  const std::string dropped = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n" + sniffed + "\r\nabc";
  // A kept length stands before Date among the handler's fields, and is repeated digit for digit,
  // leading zeros included. The position alone thus tells the two outcomes apart.
  auto kept = [&](const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nDate: <date>\r\n" + sniffed + "\r\nabc";
  };
  // "4" is kept, but only 3 bytes follow, so the connection closes. 9223372036854775807 is the
  // largest 64-bit signed value and is kept; one more overflows and is dropped. The characters "/"
  // and ":" stand directly before "0" and after "9" in ASCII, so they catch a digit test that is
  // off by one at either end.
  struct Case {
    std::string length;
    std::string expected;
    bool reused;
  } cases[] = {
      {"3", kept("3"), true},
      {"003", kept("003"), true},
      {std::string(17, '0') + "3", kept(std::string(17, '0') + "3"), true},     // 18 digits: the short path
      {std::string(18, '0') + "3", kept(std::string(18, '0') + "3"), true},     // 19 digits: the general one
      {"4", kept("4"), false},
      {"9223372036854775807", kept("9223372036854775807"), false},
      {"9223372036854775808", dropped, true},
      {"+3", dropped, true},
      {"-3", dropped, true},
      {"3a", dropped, true},
      {"a3", dropped, true},
      {"3 ", dropped, true},
      {"3/", dropped, true},
      {":3", dropped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The body is the same 3 bytes for all lengths, so only the declared length decides between
    // reuse and close.
    handler.recipe = Recipe{{{"Content-Length", c.length}}, 0, {"abc"}};
    TestClient client(server.port());
    ASSERT_TRUE(client.send(get11));
    std::optional<testing::RawResponse> response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(maskDate(response->raw), c.expected) << escapeBytes(maskDate(response->raw));
    if (c.reused) {
      ASSERT_TRUE(client.send(get11));
      EXPECT_TRUE(client.readResponse()) << "connection was not reused";
    } else {
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

// A worker's responses reuse the strings of the fields before them, and what
// was checked of a name or value is kept while it stays the same: a field
// that changes in the same place must be checked again.
TEST_F(SmallResponseFraming, FieldsThatChangeBetweenResponsesAreCheckedAgain) {
  const std::string get11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The same two places are filled again and again. The value of X-A gains a line break, whose two
  // characters each become a space; then its name becomes "X A", which is no token, and the field
  // is skipped. After that X-B is trimmed of its padding. The last step repeats the first, so an
  // earlier verdict of unfit must not stick either.
  struct Step {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expectedFields;
  } steps[] = {
      {{{"X-A", "plain"}, {"X-B", "kept"}}, "X-A: plain\r\nX-B: kept\r\n"},
      {{{"X-A", "two\r\nlines"}, {"X-B", "kept"}}, "X-A: two  lines\r\nX-B: kept\r\n"},
      {{{"X A", "plain"}, {"X-B", "kept"}}, "X-B: kept\r\n"},
      {{{"X-A", "plain"}, {"X-B", " padded "}}, "X-A: plain\r\nX-B: padded\r\n"},
      {{{"X-A", "plain"}, {"X-B", "kept"}}, "X-A: plain\r\nX-B: kept\r\n"},
  };
  // One connection serves all steps, so each response follows directly on the one whose fields it
  // changes. A connection for each step would weaken the test.
  TestClient client(server.port());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expectedFields);
    handler.recipe = Recipe{step.fields, 0, {}};
    ASSERT_TRUE(client.send(get11));
    std::optional<testing::RawResponse> response = client.readResponse();
    ASSERT_TRUE(response);
    // The expected fields are the only part that varies; an empty answer gives the rest of the
    // head.
    EXPECT_EQ(maskDate(response->raw),
              "HTTP/1.1 200 OK\r\n" + step.expectedFields + "Date: <date>\r\nContent-Length: 0\r\n\r\n");
  }
}

// With a length of 3, "ab" is accepted and "cd" would make 4 bytes, so it is refused. The single
// "e" is refused as well, although 2 + 1 would still fit: once the length has been overrun, later
// writes fail too. For 304 and 204 the very first write fails, since these answers carry no body.
TEST_F(SmallResponseFraming, RefusedWritesReportTheirFailure) {
  struct Case {
    const char* name;
    Recipe recipe;
    // One code for each write in order, where empty braces stand for success.
    std::vector<std::error_code> expected;
  } cases[] = {
      {"304", {{}, 304, {"x"}}, {TransportError::bodyNotAllowed}},
      {"204", {{}, 204, {"x"}}, {TransportError::bodyNotAllowed}},
      {"beyond the length", {{{"Content-Length", "3"}}, 0, {"ab", "cd", "e"}},
       {{}, TransportError::contentLengthExceeded, TransportError::contentLengthExceeded}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler.recipe = c.recipe;
    handler.errors.clear();
    TestClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.readResponse());
    // Compares the codes themselves and their number, so a missing or additional result fails as
    // well.
    EXPECT_EQ(handler.errors, c.expected);
  }
}

// Streams a file of the temp directory: with its length when `withLength`,
// after truncating it to `shrinkTo` bytes when that is set.
class FileHandler : public RequestHandler {
 public:
  // The size is taken from fstat before the file is cut, so the declared length remains the old
  // one and the copy then finds fewer bytes than promised. That order is what the shrinking test
  // relies on.
  Task<void> handle(ResponseSink& sink, IncomingRequest&) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat facts {};
    ::fstat(fd, &facts);
    if (withLength) sink.header().set("Content-Length", std::to_string(facts.st_size));
    if (shrinkTo >= 0) ::truncate(path.c_str(), shrinkTo);
    CopyResult result;
    if (offset >= 0) {
      // Replaces the whole file's size, which may have been set above, with the length of the
      // slice.
      sink.header().set("Content-Length", std::to_string(length));
      result = co_await sink.copyFromFile(fd, length, offset);
      // Moving by zero from the current position only reports it. The descriptor was just opened,
      // so 0 means that the copy did not go through the shared position.
      positionAfter = ::lseek(fd, 0, SEEK_CUR);
    } else {
      // Without an offset argument the copy is asked for the size that fstat gave, even when the
      // file has been cut since.
      result = co_await sink.copyFromFile(fd, facts.st_size);
    }
    copied = result.copied;
    error = result.error;
    ::close(fd);
  }
  std::string path;
  // When false, no length is declared and the response has to choose the framing by itself.
  bool withLength = true;
  // Negative means leave the file alone, as 0 would be a valid size to cut it to.
  off_t shrinkTo = -1;
  // A slice of `length` bytes from `offset`, when that is set.
  std::int64_t offset = -1;
  // Used only when offset is not negative.
  std::int64_t length = 0;
  // Stays -1 unless a slice was copied, so a run that skipped that branch cannot pass for one that
  // left the position at 0.
  off_t positionAfter = -1;
  std::int64_t copied = 0;
  std::error_code error;
};

// The directory is declared first, so it is destroyed only after the server that serves files from
// it.
class FileStreaming : public ::testing::TestWithParam<Pace> {
 protected:
  testing::TempDir dir;
  FileHandler handler;
  TestServer server{handler, GetParam()};
};

// Without a declared length the size decides: 100 bytes fit the buffer and get a length, 100000 do
// not and are chunked. The 512 byte file is the edge where the sniffed part is the whole file. The
// handler sets no type, so text/plain comes from sniffing on all the routes.
TEST_P(FileStreaming, SendsFilesIntactWithTheRightFraming) {
  struct Case {
    const char* name;
    std::size_t size;
    bool withLength;
    const char* request;
    bool chunked;
  } cases[] = {
      {"large file by the kernel", 5 * 1024 * 1024 + 7, true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a few hundred kilobytes by the kernel", 300000, true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"small file gets a length and a sniffed type", 100, false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"no length: chunked through the copy buffer", 100000, false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"exactly the sniffed part", 512, true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = patternBytes(c.size);
    // Each case writes the same name again, so the handler opens the contents of the current case.
    handler.path = dir.write("file.bin", content).string();
    handler.withLength = c.withLength;
    TestClient client(server.port(), GetParam());
    ASSERT_TRUE(client.send(c.request));
    // A longer limit than the default, as megabytes take time when the socket takes only little at
    // once.
    auto response = client.readResponse(false, 20s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->chunked, c.chunked);
    // Compared with == inside EXPECT_TRUE, so that a failure prints a size and not megabytes of
    // content.
    EXPECT_TRUE(response->body == content) << "body of " << response->body.size() << " bytes differs";
    EXPECT_EQ(response->field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(handler.copied, static_cast<std::int64_t>(c.size));
    EXPECT_FALSE(handler.error);
    // A second answer also shows that the first one ended where its framing said.
    ASSERT_TRUE(client.send(c.request));
    EXPECT_TRUE(client.readResponse(false, 20s)) << "connection was not reused";
  }
}

// The handler declares 3 MiB, 3145728 bytes, and then cuts the file to 1 MiB. The client must get
// the 1048576 bytes that exist, without padding, and then the close, since the missing 2 MiB can
// no longer be supplied.
TEST_P(FileStreaming, AFileThatShrinksLeavesAShortBodyAndCloses) {
  std::string content = patternBytes(3 * 1024 * 1024);
  handler.path = dir.write("file.bin", content).string();
  handler.shrinkTo = 1024 * 1024;
  TestClient client(server.port(), GetParam());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = client.readResponse(false, 20s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->field("Content-Length"), std::to_string(content.size()));
  // The connection ended before the declared length was reached.
  EXPECT_FALSE(response->complete);
  EXPECT_TRUE(response->body == content.substr(0, 1024 * 1024));
  EXPECT_EQ(handler.copied, 1024 * 1024);
}

TEST_P(FileStreaming, HeadCountsTheFileWithoutSendingIt) {
  std::string content = patternBytes(10000);
  handler.path = dir.write("file.bin", content).string();
  TestClient client(server.port(), GetParam());
  // Both requests go out in one send. If the answer to HEAD carried even one byte of the file, the
  // reader would take it for the start of the answer to GET.
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.readResponse(true);
  auto get = client.readResponse();
  // Both are asserted before either is read through.
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->field("Content-Length"), "10000");
  EXPECT_TRUE(get->body == content);
}

// A slice from an explicit offset takes the same routes as a whole file,
// and leaves the descriptor's position where it was.
TEST_P(FileStreaming, CopiesASliceFromAnOffset) {
  // The middle slice ends at 12345 + 3145728 = 3158073, inside the 4194304 bytes of the file, so
  // bytes past its end must not be sent. The last one begins at 4194303 and ends exactly with the
  // file.
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
  } cases[] = {
      {"read at once", 100, 200},
      {"by the kernel", 12345, 3 * 1024 * 1024},
      {"the last byte", 4 * 1024 * 1024 - 1, 1},
  };
  const std::string content = patternBytes(4 * 1024 * 1024);
  handler.path = dir.write("file.bin", content).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value of zero or more here is what makes the handler take the slice branch.
    handler.offset = c.offset;
    handler.length = c.length;
    TestClient client(server.port(), GetParam());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = client.readResponse(false, 20s);
    ASSERT_TRUE(response);
    // The pattern numbers its blocks, so a slice taken from a wrong offset differs in content even
    // when its size is right.
    EXPECT_TRUE(response->body == content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)))
        << "body of " << response->body.size() << " bytes differs";
    EXPECT_EQ(handler.copied, c.length);
    EXPECT_EQ(handler.positionAfter, 0);
  }
  handler.offset = -1;
}

// Runs the file tests at both paces as well, since a copy by the kernel also has to resume when
// the socket is full.
INSTANTIATE_TEST_SUITE_P(Pace, FileStreaming, paces, paceName);

}  // namespace
}  // namespace site
