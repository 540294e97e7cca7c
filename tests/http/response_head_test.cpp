#include "server/http/response_head.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace site {
namespace {

// The head written into a room of `roomSize` bytes, followed by its spill.
std::string headIn(std::size_t roomSize, bool http11, int status, const HeaderMap& header,
                   const ResponseHeadPlan& plan) {
  std::string room(roomSize, '\0');
  HeadRoom out{room.data(), room.size()};
  std::string spill;
  writeResponseHead(out, spill, http11, status, header, plan);
  EXPECT_LE(out.used, roomSize);
  return room.substr(0, out.used) + spill;
}

ResponseHeadPlan datedPlan() {
  ResponseHeadPlan plan;
  std::memcpy(plan.date, "Fri, 01 Jan 2027 00:00:00 GMT", sizeof plan.date);
  plan.hasDate = true;
  return plan;
}

TEST(ResponseHead, WritesTheStatusLineSortedFieldsAndAddedFieldsInTheirOrder) {
  HeaderMap header;
  header.set("X-Zeta", "last");
  header.add("Accept-Ranges", "bytes");
  header.add("Vary", "a");
  header.add("Vary", "b");
  ResponseHeadPlan plan = datedPlan();
  plan.contentLength[0] = '5';
  plan.contentLengthSize = 1;
  plan.contentType = "text/plain";
  plan.connection = "close";
  EXPECT_EQ(headIn(4096, true, 200, header, plan),
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nVary: a\r\nVary: b\r\nX-Zeta: last\r\n"
            "Date: Fri, 01 Jan 2027 00:00:00 GMT\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\n\r\n");
}

TEST(ResponseHead, CleansValuesAndLeavesOutWhatThePlanSkips) {
  HeaderMap header;
  header.set("Location", "  /a\r\nb\t");
  header.set("Bad Name", "x");
  header.set("Content-Length", "10");
  header.set("Connection", "keep-alive");
  ResponseHeadPlan plan;
  plan.skipContentLength = true;
  plan.skipConnection = true;
  plan.addChunked = true;
  EXPECT_EQ(headIn(4096, false, 404, header, plan),
            "HTTP/1.0 404 Not Found\r\nLocation: /a  b\r\nTransfer-Encoding: chunked\r\n\r\n");
}

// The room the write buffer has left may be smaller than the head: what does
// not fit spills, and the bytes together are the same at every size.
TEST(ResponseHead, AHeadLargerThanTheRoomSpillsTheRestUnchanged) {
  HeaderMap header;
  header.set("Set-Cookie", std::string(3000, 'c'));
  header.set("X-Small", "s");
  const ResponseHeadPlan plan = datedPlan();
  const std::string whole = headIn(65536, true, 301, header, plan);
  ASSERT_GT(whole.size(), 3000u);
  for (std::size_t room : {0u, 1u, 17u, 100u, 2048u, 3020u}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(headIn(room, true, 301, header, plan), whole);
  }
}

}  // namespace
}  // namespace site

namespace site {
namespace {

TEST(HeadPlan, DelimitsTheBodyByWhatIsKnown) {
  using enum BodyDelimiting;
  struct Case {
    const char* name;
    bool headRequest, allowsBody, hasLength, http11;
    BodyDelimiting expected;
  } cases[] = {
      {"HEAD", true, true, false, true, none},
      {"304", false, false, true, true, none},
      {"a length", false, true, true, false, length},
      {"HTTP/1.1 without a length", false, true, false, true, chunked},
      {"HTTP/1.0 without a length", false, true, false, false, close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bodyDelimiting(c.headRequest, c.allowsBody, c.hasLength, c.http11), c.expected);
  }
}

TEST(HeadPlan, KeepsHttp10AliveOnlyWhenAskedAndTheEndCanBeTold) {
  struct Case {
    int minor;
    const char* connection;
    BodyDelimiting delimiting;
    bool kept;
  } cases[] = {
      {0, "Keep-Alive", BodyDelimiting::length, true},
      {0, "foo, keep-alive", BodyDelimiting::none, true},
      {0, "keep-alive", BodyDelimiting::close, false},
      {0, "close", BodyDelimiting::length, false},
      {1, "keep-alive", BodyDelimiting::length, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    IncomingRequest request;
    request.protoMajor = 1;
    request.protoMinor = c.minor;
    request.header.add("Connection", c.connection);
    EXPECT_EQ(keepsHttp10Alive(request, c.delimiting), c.kept);
  }
}

TEST(HeadPlan, SaysCloseWhereTheHandlerDoesNot) {
  struct Case {
    const char* name;
    bool closing, bodyGivenUp, handlerSaysClose, http11;
    std::string_view planned;
    bool skipHandlers;
    std::string_view added;
  } cases[] = {
      {"reused", false, false, false, true, "", false, ""},
      {"HTTP/1.0 kept alive", false, false, false, false, "keep-alive", false, "keep-alive"},
      {"closing HTTP/1.1", true, false, false, true, "", true, "close"},
      {"closing, the handler says close", true, false, true, true, "", false, ""},
      {"closing HTTP/1.0", true, false, false, false, "keep-alive", true, ""},
      {"a body given up", true, true, true, false, "", true, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionLine line = connectionLine(c.closing, c.bodyGivenUp, c.handlerSaysClose, c.http11, c.planned);
    EXPECT_EQ(line.skipHandlers, c.skipHandlers);
    EXPECT_EQ(line.added, c.added);
  }
}

}  // namespace
}  // namespace site
