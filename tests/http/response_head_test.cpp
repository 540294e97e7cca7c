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

// The server's own fields go out as they are, in name order whatever order
// they were set in; a handler's value beside them is still cleaned, also
// when it replaces a clean one, and a map handed out for changing is
// checked whole.
TEST(ResponseHead, CleanFieldsGoOutAsTheyAreAndEveryOtherIsStillChecked) {
  const ResponseHeadPlan plan{};
  struct Case {
    const char* name;
    void (*fill)(HeaderMap&);
    const char* fields;
  };
  const Case cases[] = {
      {"clean fields in name order",
       [](HeaderMap& h) {
         h.addClean("Accept-Ranges", "bytes");
         h.setClean("Last-Modified", CleanFieldValue::formatted("Fri, 01 Jan 2027 00:00:00 GMT"));
       },
       "Accept-Ranges: bytes\r\nLast-Modified: Fri, 01 Jan 2027 00:00:00 GMT\r\n"},
      {"clean fields out of order are sorted",
       [](HeaderMap& h) {
         h.setClean("Last-Modified", CleanFieldValue::formatted("d"));
         h.setClean("Content-Type", "text/html");
         h.setClean("Accept-Ranges", "bytes");
       },
       "Accept-Ranges: bytes\r\nContent-Type: text/html\r\nLast-Modified: d\r\n"},
      {"a handler's value beside clean ones is cleaned",
       [](HeaderMap& h) {
         h.setClean("Accept-Ranges", "bytes");
         h.add("Location", " /a\nb ");
         h.add("Bad Name", "x");
       },
       "Accept-Ranges: bytes\r\nLocation: /a b\r\n"},
      {"a handler's value replacing a clean one is cleaned",
       [](HeaderMap& h) {
         h.setClean("Content-Type", "text/html");
         h.set("Content-Type", "\ttext/plain\r\n");
       },
       "Content-Type: text/plain\r\n"},
      {"a clean value replacing a handler's one is written as it is",
       [](HeaderMap& h) {
         h.add("X-Note", " a ");
         h.set("Content-Type", " x ");
         h.setClean("Content-Type", "text/html");
       },
       "Content-Type: text/html\r\nX-Note: a\r\n"},
      {"fields changed in place are checked again",
       [](HeaderMap& h) {
         h.setClean("Content-Type", "text/html");
         h.addClean("Accept-Ranges", "bytes");
         for (HeaderMap::Field& field : h.mutableFields()) field.value = " v\r\nw ";
       },
       "Accept-Ranges: v  w\r\nContent-Type: v  w\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap header;
    c.fill(header);
    EXPECT_EQ(headIn(4096, true, 200, header, plan), std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n");
    // The same map, emptied and filled again, as a worker reuses it.
    header.clear();
    c.fill(header);
    EXPECT_EQ(headIn(4096, true, 200, header, plan), std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n");
  }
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
