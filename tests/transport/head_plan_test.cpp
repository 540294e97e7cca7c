/*
 * Checks head planning without a socket or a server: a request, the handler's fields and the state
 * of its body go in, and the exact head, the delimiting, the declared length and the reasons to
 * close come out. The helper writtenHead turns a table row into the planner's input, plans, amends
 * the plan when the connection is to close, and writes the head as text. It fills the caller's
 * plan on the way, so the test must call it before it looks at the plan. A second test covers the
 * field lookup that planning starts from.
 */
#include "server/transport/head_plan.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace site {
namespace {

// Fixed, so that whole heads can be compared as literal text with no masking of the time.
constexpr std::string_view date = "Sun, 03 Jan 2027 17:00:00 GMT";

// One head: what it is planned from, and what it must become.
struct Case {
  // Rows set members by designated initializers, which C++ accepts only in declaration order. A
  // member moved here breaks the rows that name it together with one it has passed.
  const char* name;
  // The request.
  int minor = 1;
  std::vector<std::pair<std::string, std::string>> requestFields = {};
  bool clientCloses = false;
  bool headRequest = false;
  bool continuePending = false;
  // The handler's answer.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields = {};
  bool handlerDone = true;
  std::string leaving = "hello";
  // What the drop before the head did to the body.
  bool bodyGivenUp = false;
  // The outcome.
  BodyDelimiting delimiting = BodyDelimiting::length;
  // The defaults belong together: a returned handler that left "hello" gives a body delimited by
  // its length of 5. A row that changes the body or its framing must restate this; -1 means that
  // no length is declared.
  std::int64_t declaredLength = 5;
  CloseReasons reasons = {};
  std::string head = "";
};

// The head as the response writes it: planned, told of the close when the
// connection will not carry another request, then written.
std::string writtenHead(const Case& c, HeadPlan& plan) {
  IncomingRequest request;
  request.protoMinor = c.minor;
  // Set by hand, because no parser runs here: a Connection field in requestFields does not set
  // this flag by itself.
  request.close = c.clientCloses;
  for (const auto& [name, value] : c.requestFields) request.header.add(name, value);
  HeaderMap fields;
  for (const auto& [name, value] : c.fields) fields.add(name, value);
  // The value for an answer whose handler gave no Content-Length.
  std::int64_t declared = -1;
  // std::stoll throws on text that does not begin with a number, so rows may give only lengths
  // that parse. How invalid lengths are treated is tested through the whole server instead.
  if (std::string_view length = fields.get("Content-Length"); !length.empty()) declared = std::stoll(std::string(length));
  // Looked up after the last add, so that the planner sees all the fields of the row.
  const KnownFields known = findKnownFields(fields);
  planHead({.request = request,
            .known = known,
            .headRequest = c.headRequest,
            .status = c.status,
            .declaredLength = declared,
            .handlerDone = c.handlerDone,
            .leaving = c.leaving,
            .continuePending = c.continuePending,
            .date = date},
           plan);
  // Runs after planHead because it depends on the reasons found there. The version decides whether
  // the close is spelled out: an HTTP/1.0 answer that ends with the close gets no Connection line,
  // while a body given up gets one even there.
  if (c.bodyGivenUp || !plan.reasons.none()) planClosingConnection(plan, c.bodyGivenUp, request.atLeast(1, 1));
  // The writer gets a fixed room and a string for what does not go there. The head is the used
  // part of the room followed by the spill, so the comparison holds wherever the writer splits it.
  std::string room(4096, '\0');
  HeadRoom out{room.data(), room.size()};
  std::string spill;
  writeResponseHead(out, spill, request.atLeast(1, 1), c.status, fields, plan.lines);
  return room.substr(0, out.used) + spill;
}

// Compares the sets through has, one bit at a time, over all 16 bits.
bool sameReasons(CloseReasons a, CloseReasons b) {
  // The shift is computed as int, and the cast back to 16 bits drops the bit that leaves the top:
  // 0x8000 becomes 0 and ends the loop.
  for (std::uint16_t bit = 1; bit != 0; bit = static_cast<std::uint16_t>(bit << 1))
    if (a.has(static_cast<CloseReason>(bit)) != b.has(static_cast<CloseReason>(bit))) return false;
  return true;
}

TEST(HeadPlan, PlansTheFramingTheLinesAndTheReasonsToClose) {
  using enum BodyDelimiting;
  using enum CloseReason;
  // Built from the same constant that planHead is given, so the expected line and the planned one
  // cannot drift apart.
  const std::string dated = "Date: " + std::string(date) + "\r\n";
  // An example: clientCloses sets request.close, planHead records requestCloses, and the plan then
  // gains "Connection: close" after the Content-Length of 5. The declared length is kept apart
  // from the line that shows it: the 304 row expects 10 in the plan and no Content-Length in the
  // head. The HTTP/1.0 row without a length expects requestCloses although its client asked for
  // keep-alive, next to bodyEndsWithClose.
  const Case cases[] = {
      {.name = "a returned handler's body gets its length and a sniffed type",
       .head = "HTTP/1.1 200 OK\r\n" + dated +
               "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {.name = "a body still being written is chunked",
       .handlerDone = false,
       .delimiting = chunked,
       .declaredLength = -1,
       .head = "HTTP/1.1 200 OK\r\n" + dated +
               "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {.name = "HTTP/1.0 asking for keep-alive gets it with a length",
       .minor = 0,
       .requestFields = {{"Connection", "keep-alive"}},
       .fields = {{"Content-Length", "5"}, {"Content-Type", "text/html"}},
       .handlerDone = false,
       .head = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: text/html\r\n" + dated +
               "Connection: keep-alive\r\n\r\n"},
      {.name = "HTTP/1.0 without a length ends the body with the close, and is told nothing of it",
       .minor = 0,
       .requestFields = {{"Connection", "keep-alive"}},
       .fields = {{"Content-Type", "text/html"}},
       .handlerDone = false,
       .delimiting = close,
       .declaredLength = -1,
       .reasons = {requestCloses, bodyEndsWithClose},
       .head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n" + dated + "\r\n"},
      {.name = "HEAD with nothing written says no length",
       .headRequest = true,
       .leaving = "",
       .delimiting = none,
       .declaredLength = -1,
       .head = "HTTP/1.1 200 OK\r\n" + dated + "\r\n"},
      {.name = "304 leaves out the length and the type",
       .status = 304,
       .fields = {{"Content-Length", "10"}, {"Content-Type", "text/html"}, {"ETag", "\"a\""}},
       .leaving = "",
       .delimiting = none,
       .declaredLength = 10,
       .head = "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n" + dated + "\r\n"},
      {.name = "204 leaves out the length, not the type",
       .status = 204,
       .fields = {{"Content-Length", "0"}, {"Content-Type", "text/html"}},
       .leaving = "",
       .delimiting = none,
       .declaredLength = 0,
       .head = "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\n" + dated + "\r\n"},
      {.name = "the handler's close stands as it wrote it",
       .fields = {{"Connection", "close"}, {"Content-Length", "5"}, {"Content-Type", "text/plain"}},
       .reasons = {answerSaysClose},
       .head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n" +
               dated + "\r\n"},
      {.name = "the client's close intent is answered with close",
       .clientCloses = true,
       .fields = {{"Content-Type", "text/plain"}},
       .reasons = {requestCloses},
       .head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + dated +
               "Content-Length: 5\r\nConnection: close\r\n\r\n"},
      {.name = "a handler's own coding never reaches the wire, nor is its body sniffed",
       .fields = {{"Transfer-Encoding", "gzip"}},
       .delimiting = chunked,
       .declaredLength = -1,
       .head = "HTTP/1.1 200 OK\r\n" + dated + "Transfer-Encoding: chunked\r\n\r\n"},
      {.name = "an encoded body is not sniffed",
       .fields = {{"Content-Encoding", "gzip"}},
       .head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + dated + "Content-Length: 5\r\n\r\n"},
      {.name = "a handler's Date stands",
       .fields = {{"Date", "Fri, 01 Jan 2027 00:00:00 GMT"}, {"Content-Type", "text/plain"}},
       .head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Fri, 01 Jan 2027 00:00:00 GMT\r\n"
               "Content-Length: 5\r\n\r\n"},
      {.name = "a body held back for a 100 Continue closes the connection",
       .continuePending = true,
       .fields = {{"Content-Type", "text/plain"}},
       .reasons = {continueNotSent},
       .head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + dated +
               "Content-Length: 5\r\nConnection: close\r\n\r\n"},
      {.name = "a body given up is answered with close, whatever the handler and the version said",
       .minor = 0,
       .requestFields = {{"Connection", "keep-alive"}},
       .fields = {{"Connection", "close"}, {"Content-Type", "text/plain"}},
       .bodyGivenUp = true,
       .reasons = {answerSaysClose},
       .head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" + dated +
               "Content-Length: 5\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadPlan plan;
    // This call fills the plan that the three checks below read, so it has to stay first.
    EXPECT_EQ(writtenHead(c, plan), c.head);
    EXPECT_EQ(plan.delimiting, c.delimiting);
    EXPECT_EQ(plan.declaredLength, c.declaredLength);
    EXPECT_TRUE(sameReasons(plan.reasons, c.reasons));
  }
}

// Content-Type is added twice with other fields between, and the earlier value, text/plain, must
// win. Fields that were not added must come back as null, which is how their absence is told.
TEST(HeadPlan, FindsTheFirstOfEachFieldTheFramingReads) {
  HeaderMap fields;
  fields.add("Content-Type", "text/plain");
  fields.add("X-Other", "1");
  fields.add("Connection", "close");
  fields.add("Content-Type", "text/html");
  const KnownFields known = findKnownFields(fields);
  // An ASSERT, since the next line reads through the pointer.
  ASSERT_NE(known.contentType, nullptr);
  EXPECT_EQ(known.contentType->value, "text/plain");
  ASSERT_NE(known.connection, nullptr);
  EXPECT_EQ(known.connection->value, "close");
  EXPECT_EQ(known.date, nullptr);
  EXPECT_EQ(known.contentLength, nullptr);
  EXPECT_EQ(known.contentEncoding, nullptr);
  EXPECT_EQ(known.transferEncoding, nullptr);
}

}  // namespace
}  // namespace site
