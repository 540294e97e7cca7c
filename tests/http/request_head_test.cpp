/*
 * Feeds request heads to the parser and checks the failure kind, the request it fills and the
 * framing flags. It also covers the steps around the parse: dropping line ends left after a POST,
 * searching for the end of a head across reads, and choosing the answer bytes for a failure. Fixed
 * tables pin down single rules and the order in which faults are reported. Loops then move bytes
 * through word boundaries, and seeded random runs compare the parser with slow, plain versions of
 * the same rules. Most tests go through one helper that parses into a fresh request; those about
 * reuse call the parser directly.
 */
#include "server/http/request_head.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "server/http/request_target.hpp"

namespace site {
namespace {

// Keeps the verdict and the request together, since a test of an accepted head needs both: the
// framing flags for the connection sit in the first, the fields in the second.
struct Outcome {
  ParsedHead head;
  IncomingRequest request;
};

// Starts from a new request on each call, so state left by an earlier parse can't show up here.
// The input state defaults to a complete head, which suits the tests of accepted forms.
Outcome parse(std::string_view bytes, HeadInput input = HeadInput::complete) {
  Outcome out;
  out.head = parseRequestHead(bytes, input, out.request);
  return out;
}

// Collects one string per field line, in line order, where a plain get would show the first value
// alone. The views are copied so that the result doesn't depend on the request.
std::vector<std::string> valuesOf(const IncomingRequest& request, std::string_view name) {
  std::vector<std::string> values;
  request.header.forEachValue(name, [&](std::string_view v) { values.emplace_back(v); });
  return values;
}

struct FailureCase {
  const char* name;
  // A string and not a C string, so that a case can hold a NUL. Such a case must pass its length:
  // the 35 in the table is 16 for the request line, 9 for Host, 8 for the value line and 2 for the
  // empty line.
  std::string bytes;
  HeadInput input;
  HeadFailure expected;
};

// Short names for the table below. The state decides how missing bytes are judged: a request line
// and a Host line without the empty line are malformed when called complete or ended, and too
// large when the allowance is used up.
constexpr HeadInput complete = HeadInput::complete;
constexpr HeadInput ended = HeadInput::endOfStream;
constexpr HeadInput usedUp = HeadInput::allowanceUsedUp;

// Many heads here have more than one fault, and the expected kind fixes which is reported. An
// unsupported transfer coding comes before the version, the version before a missing Host, and a
// missing or malformed Host before a field name with a blank. A complete bad line also keeps its
// kind when the head is cut later on. Moving a check in the parser can therefore break these cases
// even if each check still works alone.
TEST(ParseRequestHead, RefusesEachFaultWithItsOwnKind) {
  const FailureCase cases[] = {
      {"nothing before the end of stream", "", ended, HeadFailure::endOfStream},
      {"stream ends inside the request line", "GET / HT", ended, HeadFailure::malformed},
      {"stream ends inside the fields", "GET / HTTP/1.1\r\nHost: a\r\n", ended, HeadFailure::malformed},
      {"empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", complete,
       HeadFailure::malformed},
      {"one blank in the request line", "GET /\r\n\r\n", complete, HeadFailure::malformed},
      {"no blank in the request line", "GET\r\n\r\n", complete, HeadFailure::malformed},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"method with a non-token byte", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"version of nine bytes", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"blank after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"lower-case protocol name", "GET / http/1.1\r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"version letters", "GET / HTTP/x.y\r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"rejected target", "GET nowhere HTTP/1.1\r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"first field line begins with a blank", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", complete,
       HeadFailure::malformed},
      {"first field line begins with a tab", "GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", complete,
       HeadFailure::malformed},
      {"field line without a colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", complete,
       HeadFailure::malformed},
      {"field name with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX\tY: 1\r\n\r\n", complete, HeadFailure::malformed},
      {"field name with a non-token byte", "GET / HTTP/1.1\r\nHost: a\r\nX@Y: 1\r\n\r\n", complete,
       HeadFailure::malformed},
      {"value with a control byte", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n"), complete,
       HeadFailure::malformed},
      {"value with a NUL", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0z\r\n\r\n", 35), complete,
       HeadFailure::malformed},
      {"value with DEL", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n", complete, HeadFailure::malformed},
      {"value with a bare carriage return", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", complete,
       HeadFailure::malformed},
      {"continuation with a control byte", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\x02\r\n\r\n", complete,
       HeadFailure::malformed},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", complete, HeadFailure::malformed},
      {"two Host lines on 1.0", "GET / HTTP/1.0\r\nhost: a\r\nHOST: b\r\n\r\n", complete, HeadFailure::malformed},
      {"Content-Length 5 and 6", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       complete, HeadFailure::malformed},
      {"Content-Length 5 and empty", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n",
       complete, HeadFailure::malformed},
      {"Content-Length not digits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", complete,
       HeadFailure::malformed},
      {"Content-Length with a sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", complete,
       HeadFailure::malformed},
      {"Content-Length negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", complete,
       HeadFailure::malformed},
      {"Content-Length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", complete,
       HeadFailure::malformed},
      {"Content-Length past 63 bits",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", complete,
       HeadFailure::malformed},
      {"chunked with a Trailer naming Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum, content-length\r\n\r\n",
       complete, HeadFailure::malformed},
      {"chunked with a Trailer naming Trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: trailer\r\n\r\n", complete,
       HeadFailure::malformed},
      {"gzip, chunked on 1.1", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", complete,
       HeadFailure::unsupportedTransferCoding},
      {"chunked over two lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", complete,
       HeadFailure::unsupportedTransferCoding},
      {"empty transfer coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", complete,
       HeadFailure::unsupportedTransferCoding},
      {"transfer coding is checked before the version", "GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       complete, HeadFailure::unsupportedTransferCoding},
      {"HTTP/2.0 with GET", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", complete, HeadFailure::unsupportedVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", complete, HeadFailure::unsupportedVersion},
      {"HTTP/3.0 without Host: version comes first", "GET / HTTP/3.0\r\n\r\n", complete,
       HeadFailure::unsupportedVersion},
      {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", complete, HeadFailure::unsupportedVersion},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", complete, HeadFailure::missingHost},
      {"HTTP/1.2 without Host", "GET / HTTP/1.2\r\nAccept: */*\r\n\r\n", complete, HeadFailure::missingHost},
      {"PRI preface form with fields but no Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", complete,
       HeadFailure::missingHost},
      {"missing Host comes before a bad name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", complete,
       HeadFailure::missingHost},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", complete, HeadFailure::malformedHost},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", complete, HeadFailure::malformedHost},
      {"Host with a byte above 127", "GET / HTTP/1.0\r\nHost: caf\xc3\xa9\r\n\r\n", complete,
       HeadFailure::malformedHost},
      {"bad Host comes before a bad name", "GET / HTTP/1.1\r\nHost: <a>\r\nBad Name: x\r\n\r\n", complete,
       HeadFailure::malformedHost},
      {"name with a blank", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", complete,
       HeadFailure::invalidHeaderName},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost: a\r\nAccept : x\r\n\r\n", complete,
       HeadFailure::invalidHeaderName},
      {"cut inside the request line", "GET /" + std::string(100, 'a'), usedUp, HeadFailure::tooLarge},
      {"cut inside a field", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(100, 'a'), usedUp,
       HeadFailure::tooLarge},
      {"cut inside a field that has no colon yet", "GET / HTTP/1.1\r\nHost: a\r\nXXXXXXXX", usedUp,
       HeadFailure::tooLarge},
      {"cut after a whole field line", "GET / HTTP/1.1\r\nHost: a\r\n", usedUp, HeadFailure::tooLarge},
      {"a complete bad line before the cut keeps its kind", "GET / HTTP/1.1\r\nNoColon\r\nX: aaaa", usedUp,
       HeadFailure::malformed},
      {"a complete bad request line before the cut keeps its kind", "GET\r\nX: aaaa", usedUp,
       HeadFailure::malformed},
      {"a complete head without its empty line", "GET / HTTP/1.1\r\nHost: a\r\n", complete,
       HeadFailure::malformed},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The input state is passed on, as the same bytes can fail in different ways. The check below
    // doesn't stop the loop, so one run lists all the cases that differ, by name.
    Outcome out = parse(c.bytes, c.input);
    EXPECT_EQ(out.head.failure, c.expected);
  }
}

TEST(HeadFailureAnswer, WritesTheExactBytesOfEachAnswer) {
  // The part most answers share, from the end of the status line to the empty line before the
  // body. It declares no length: the body ends when the connection closes.
  const std::string e = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // Two kinds have no answer: without a failure there is nothing to refuse, and at a plain end of
  // stream no request was begun. For the rest, the body repeats the status line's text, except for
  // the transfer coding, which has its own words.
  const struct {
    HeadFailure failure;
    std::string bytes;
  } cases[] = {
      {HeadFailure::none, ""},
      {HeadFailure::endOfStream, ""},
      {HeadFailure::malformed, "HTTP/1.1 400 Bad Request" + e + "400 Bad Request"},
      {HeadFailure::tooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {HeadFailure::unsupportedTransferCoding,
       "HTTP/1.1 501 Not Implemented" + e + "Unsupported transfer encoding"},
      {HeadFailure::unsupportedVersion,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + e +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {HeadFailure::missingHost,
       "HTTP/1.1 400 Bad Request: missing required Host header" + e +
           "400 Bad Request: missing required Host header"},
      {HeadFailure::malformedHost,
       "HTTP/1.1 400 Bad Request: malformed Host header" + e + "400 Bad Request: malformed Host header"},
      {HeadFailure::invalidHeaderName,
       "HTTP/1.1 400 Bad Request: invalid header name" + e + "400 Bad Request: invalid header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    // Compares the whole answer, so a change in a header's spelling or order fails as well as one
    // in the status.
    EXPECT_EQ(headFailureAnswer(c.failure), c.bytes);
  }
  // The same bytes every time, not a fresh copy.
  EXPECT_EQ(headFailureAnswer(HeadFailure::malformed).data(), headFailureAnswer(HeadFailure::malformed).data());
}

TEST(ParseRequestHead, ChecksEveryValueByteAtEveryPlaceOfAWord) {
  // Values are looked at sixteen and eight bytes at a time, the last bytes
  // of a head alone: the byte sits at every place of each, in a value that
  // is followed by more lines and in one that ends the head.
  for (int byte = 0; byte < 256; ++byte) {
    if (byte == '\n') continue;  // ends the line instead
    // Tab is the one control byte a value may hold. DEL is refused although it lies above 0x20,
    // and bytes from 0x80 on pass, so a test on signed chars would get them wrong.
    const bool allowed = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    // Forty places make two blocks of sixteen and one of eight.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string value(40, 'v');
      value[at] = static_cast<char>(byte);
      SCOPED_TRACE(::testing::Message() << "byte " << byte << " at " << at);
      // Version 1.0 keeps the head short, as it needs no Host line. The two forms differ in how
      // many bytes follow the value, which decides whether a wide read still fits.
      for (const std::string& head : {"GET / HTTP/1.0\r\nX: " + value + "\r\nY: after\r\n\r\n",
                                      "GET / HTTP/1.0\r\nX: " + value + "\r\n\r\n"}) {
        Outcome out = parse(head);
        // A carriage return at the last place stands before the line's own one. Just one belongs
        // to the line end, so the value still holds a control byte and is refused.
        EXPECT_EQ(out.head.failure == HeadFailure::none, allowed);
        if (allowed) {
          // A blank or tab at place 0 or 39 leaves 39 bytes; at the places between, all 40 stay.
          EXPECT_EQ(out.request.header.get("X"), trimBlanks(value));  // blanks at the ends go
        }
      }
    }
  }
}

TEST(ParseRequestHead, SplitsATypicalHead) {
  Outcome out = parse(
      "GET /docs/a%20b?x=1 HTTP/1.1\r\n"
      "host: example.com:3000\r\n"
      "user-agent: test/1.0\r\n"
      "ACCEPT: text/html\r\n"
      "x-forwarded-for: 1.2.3.4\r\n"
      "Accept: */*\r\n"
      "\r\n");
  ASSERT_EQ(out.head.failure, HeadFailure::none);
  const IncomingRequest& r = out.request;
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/docs/a%20b?x=1");
  EXPECT_EQ(r.protoMajor, 1);
  EXPECT_EQ(r.protoMinor, 1);
  EXPECT_EQ(r.host, "example.com:3000");
  // Host is taken out of the fields once it is stored in the request, so code that needs it must
  // read the host member.
  EXPECT_FALSE(r.header.has("Host"));
  EXPECT_EQ(r.header.get("User-Agent"), "test/1.0");
  EXPECT_EQ(r.header.get("X-Forwarded-For"), "1.2.3.4");
  EXPECT_EQ(valuesOf(r, "Accept"), (std::vector<std::string>{"text/html", "*/*"}));
  // Five field lines came in. Host is gone and the two Accept lines remain separate fields, which
  // leaves four.
  EXPECT_EQ(r.header.fields().size(), 4u);
  // Minus one means that no length was declared, which differs from a declared length of 0.
  EXPECT_EQ(r.contentLength, -1);
  EXPECT_FALSE(r.chunked);
  EXPECT_FALSE(r.close);
  EXPECT_FALSE(out.head.isPreface);
}

// Each block parses one unusual head that must still be accepted, under its own trace. The asserts
// on the failure come before the request is read, since a refused head need not have filled it.
TEST(ParseRequestHead, ServesTheAcceptedEdgeForms) {
  {
    SCOPED_TRACE("HTTP/1.0 without Host");
    Outcome out = parse("GET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.protoMinor, 0);
    EXPECT_EQ(out.request.host, "");
    // Without a Connection field, version 1.0 means close, while 1.1 and later minor versions stay
    // open.
    EXPECT_TRUE(out.request.close);
  }
  {
    SCOPED_TRACE("HTTP/1.2 is read as 1.1 minor 2");
    Outcome out = parse("GET / HTTP/1.2\r\nHost: a\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.protoMajor, 1);
    EXPECT_EQ(out.request.protoMinor, 2);
    EXPECT_FALSE(out.request.close);
  }
  {
    SCOPED_TRACE("bare line feeds");
    // A line feed alone ends a line, and the same goes for the empty line. A carriage return alone
    // does not: inside a value it is refused.
    Outcome out = parse("GET / HTTP/1.1\nHost: a\nX: b\n\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.header.get("X"), "b");
  }
  {
    SCOPED_TRACE("empty Host value passes");
    // A Host line with nothing in it counts as present. What version 1.1 refuses is the absence of
    // the line.
    EXPECT_EQ(parse("GET / HTTP/1.1\r\nHost:\r\n\r\n").head.failure, HeadFailure::none);
  }
  {
    SCOPED_TRACE("Host with every byte allowed");
    Outcome out = parse("GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.host, "aZ09!$%&'()*+,-.:;=[]_~");
  }
  {
    SCOPED_TRACE("the authority of an absolute target wins over Host");
    Outcome out = parse("GET http://t.example/p HTTP/1.1\r\nHost: other\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    // The Host line must still be there on 1.1 and is still removed from the fields, though its
    // value is not used.
    EXPECT_EQ(out.request.host, "t.example");
    EXPECT_FALSE(out.request.header.has("Host"));
  }
  {
    SCOPED_TRACE("CONNECT with an authority target needs no Host");
    Outcome out = parse("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    // The target itself supplies the host here, which is why no Host line is asked for. The path
    // stays empty, because an authority has none.
    EXPECT_EQ(out.request.host, "example.com:443");
    EXPECT_EQ(out.request.url.path, "");
    EXPECT_EQ(out.request.target, "example.com:443");
  }
  {
    SCOPED_TRACE("methods keep their case");
    Outcome out = parse("get / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.method, "get");
  }
  {
    SCOPED_TRACE("largest Content-Length");
    // This is 2 to the power of 63 less one, the largest value the signed length can hold. One
    // more is among the refused cases above.
    Outcome out = parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.contentLength, INT64_MAX);
  }
  {
    SCOPED_TRACE("a head of about a megabyte");
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1048576 - 100, 'b') + "\r\n\r\n";
    Outcome out = parse(head);
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    // The size is compared and not the text, so a failure doesn't print a megabyte. A value cut
    // short or split would show in the number.
    EXPECT_EQ(out.request.header.get("X-Big").size(), 1048576u - 100);
  }
  {
    SCOPED_TRACE("a head that used up the allowance");
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(headAllowance, 'b');
    // The text before the filler made the head longer than the allowance, so it is cut back to
    // exactly that size. The cut falls inside the value, and the head has no end.
    head.resize(headAllowance);
    EXPECT_EQ(parse(head, HeadInput::allowanceUsedUp).head.failure, HeadFailure::tooLarge);
  }
}

// A continuation is trimmed and joined to the value before it with one blank, and the finished
// value is trimmed at its ends. A line with an empty name is no failure: it is dropped, and the
// line that continues it goes with it.
TEST(ParseRequestHead, JoinsContinuationsTrimsAndCanonicalisesFields) {
  Outcome out = parse(
      "GET / HTTP/1.1\r\n"
      "Host: a\r\n"
      "x-folded: one \r\n"
      "  two\t\r\n"
      "\tthree\r\n"
      "X-Gap: a\r\n"
      " \r\n"
      " b\r\n"
      "X-Starts-Empty:\r\n"
      "   late\r\n"
      "X-Ends-Empty: early\r\n"
      " \t \r\n"
      ": no name\r\n"
      "  continues nothing\r\n"
      "X-Pad: \t padded \t \r\n"
      "content-TYPE: text/plain\r\n"
      "www-authenticate: x\r\n"
      "X-Empty:\r\n"
      "\r\n");
  ASSERT_EQ(out.head.failure, HeadFailure::none);
  const HeaderMap& h = out.request.header;
  EXPECT_EQ(h.get("X-Folded"), "one two three");
  // The blank-only line adds an empty part: "a", a blank, nothing, a blank and "b" give two blanks
  // in a row. At the start or end of a value such a blank would be trimmed, as the next two values
  // show.
  EXPECT_EQ(h.get("X-Gap"), "a  b");
  EXPECT_EQ(h.get("X-Starts-Empty"), "late");
  EXPECT_EQ(h.get("X-Ends-Empty"), "early");
  EXPECT_EQ(h.get("X-Pad"), "padded");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  EXPECT_EQ(h.get("Www-Authenticate"), "x");
  EXPECT_TRUE(h.has("X-Empty"));
  // The list of names proves what single lookups can't: that the nameless line left no field
  // behind, that Host is gone, and that the order of the lines is kept.
  std::vector<std::string> names;
  for (const auto& f : h.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Folded", "X-Gap", "X-Starts-Empty", "X-Ends-Empty", "X-Pad",
                                             "Content-Type", "Www-Authenticate", "X-Empty"}));
}

// Works out how the body is delimited from the Content-Length and Transfer-Encoding lines and the
// version. Each block checks the resulting members and also which framing fields remain, since a
// handler that reads the fields must not see a length that no longer applies.
TEST(ParseRequestHead, FramesTheBody) {
  {
    SCOPED_TRACE("equal Content-Length lines fold into one");
    Outcome out =
        parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX: y\r\ncontent-length:  5\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.contentLength, 5);
    // The values are compared after trimming, so the two blanks before the second 5 don't make it
    // differ. One field remains, at the place of the first line, and it comes to the front because
    // Host was removed.
    EXPECT_EQ(valuesOf(out.request, "Content-Length"), std::vector<std::string>{"5"});
    EXPECT_EQ(out.request.header.fields().front().name, "Content-Length");
  }
  {
    SCOPED_TRACE("chunked overrides Content-Length");
    Outcome out = parse(
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nTransfer-Encoding: ChUnKeD\r\n"
        "Trailer: X-Sum, Expires\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_TRUE(out.request.chunked);
    // The length is taken back to "not declared" and its field removed, so that the chunk sizes
    // alone say where the body ends.
    EXPECT_EQ(out.request.contentLength, -1);
    EXPECT_FALSE(out.request.header.has("Content-Length"));
    EXPECT_FALSE(out.request.header.has("Transfer-Encoding"));
  }
  {
    SCOPED_TRACE("a transfer coding on HTTP/1.0 is dropped and ignored");
    // The same coding on 1.1 is refused as unsupported. On 1.0 the field has no effect, so its
    // value is not judged and the Content-Length counts.
    Outcome out = parse("POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_FALSE(out.request.chunked);
    EXPECT_EQ(out.request.contentLength, 3);
    EXPECT_FALSE(out.request.header.has("Transfer-Encoding"));
  }
  {
    SCOPED_TRACE("a Trailer without chunked coding is left alone");
    // With chunked coding a Trailer that names Content-Length is refused; without it there are no
    // trailer fields to guard against.
    Outcome out = parse("POST / HTTP/1.1\r\nHost: a\r\nTrailer: Content-Length\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.contentLength, 0);
  }
  {
    SCOPED_TRACE("an empty Content-Length declares nothing");
    Outcome keep = parse("POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n");
    ASSERT_EQ(keep.head.failure, HeadFailure::none);
    EXPECT_EQ(keep.request.contentLength, -1);
    // Version 1.1 keeps the connection open here, so a missing length can't mean that the body
    // runs until the stream ends.
    EXPECT_FALSE(keep.head.bodyRunsToEndOfStream);
    // Two empty lines agree with each other and pass, whereas an empty one beside a 5 is refused.
    // As 1.0 closes after the answer, the body here may run to the end of the stream.
    Outcome close = parse("POST / HTTP/1.0\r\nContent-Length: \r\nContent-Length:\r\n\r\n");
    ASSERT_EQ(close.head.failure, HeadFailure::none);
    EXPECT_EQ(close.request.contentLength, -1);
    // The body has no declared end, so the reader must take what arrives until the stream closes.
    EXPECT_TRUE(close.head.bodyRunsToEndOfStream);
  }
}

TEST(ParseRequestHead, MarksFramingThatAProxyMayHaveReadOtherwise) {
  // The flag is raised when Transfer-Encoding appears on version 1.0, or when chunked coding meets
  // a Content-Length line, even an empty one. It stands apart from the failure: these heads are
  // accepted, and the flag tells the connection that another reader could have found a different
  // end of the body.
  const struct {
    const char* name;
    std::string head;
    bool disputed;
    bool chunked;
    std::int64_t contentLength;
  } cases[] = {
      {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       true, false, 3},
      {"Transfer-Encoding alone on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", true, false, -1},
      {"chunked and Content-Length on HTTP/1.1",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", true, true, -1},
      {"chunked and an empty Content-Length on HTTP/1.1",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length:\r\n\r\n", true, true, -1},
      {"chunked alone on HTTP/1.1", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       true, -1},
      {"Content-Length alone on HTTP/1.1", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", false,
       false, 3},
      {"Content-Length alone on HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n", false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = parse(c.head);
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.head.framingDisputed, c.disputed);
    // The framing itself, and the close intent, stay as they are.
    EXPECT_EQ(out.request.chunked, c.chunked);
    EXPECT_EQ(out.request.contentLength, c.contentLength);
    // None of these heads has a Connection line, so the close intent must follow the version
    // alone. The flag must not leak into it.
    EXPECT_EQ(out.request.close, out.request.protoMinor == 0);
  }
}

TEST(ParseRequestHead, WorksOutTheCloseIntent) {
  const struct {
    const char* version;
    std::vector<std::string> connection;
    bool close;
  } cases[] = {
      {"HTTP/1.0", {}, true},
      {"HTTP/1.0", {"keep-alive"}, false},
      {"HTTP/1.0", {"Keep-Alive"}, false},
      {"HTTP/1.0", {"foo, KEEP-ALIVE"}, false},
      {"HTTP/1.0", {"keep-alive", "close"}, true},
      {"HTTP/1.0", {"keep-alive close"}, true},
      {"HTTP/1.0", {"keep-alives"}, true},
      {"HTTP/1.1", {}, false},
      {"HTTP/1.1", {"close"}, true},
      {"HTTP/1.1", {"keep-alive"}, false},
      {"HTTP/1.1", {"keep-alive, CLOSE"}, true},
      {"HTTP/1.1", {"upgrade", "x\tClose"}, true},
      {"HTTP/1.1", {"closed, ,"}, false},
      {"HTTP/1.2", {"close"}, true},
  };
  for (const auto& c : cases) {
    std::string head = std::string("GET / ") + c.version + "\r\nHost: a\r\n";
    // Adds one line per entry, so that a token must be found on a later Connection line too, not
    // just on the first.
    for (const std::string& line : c.connection) head += "Connection: " + line + "\r\n";
    head += "\r\n";
    SCOPED_TRACE(head);
    Outcome out = parse(head);
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    EXPECT_EQ(out.request.close, c.close);
  }
}

// The HTTP/2 preface opens with a line that looks like a request of version 2.0, which would
// otherwise be refused for its version. It passes only as "PRI *" with version 2.0; without
// further fields it is marked as the preface.
TEST(ParseRequestHead, RecognisesTheHttp2Preface) {
  Outcome preface = parse("PRI * HTTP/2.0\r\n\r\n");
  ASSERT_EQ(preface.head.failure, HeadFailure::none);
  EXPECT_TRUE(preface.head.isPreface);
  // The close intent is set although no Connection field asks for it.
  EXPECT_TRUE(preface.request.close);
  EXPECT_EQ(preface.request.protoMajor, 2);
  EXPECT_EQ(preface.request.url.path, "*");

  // The same line with a Host field is an ordinary request.
  Outcome withHost = parse("PRI * HTTP/2.0\r\nHost: a\r\n\r\n");
  // So the version check lets this line through in both forms, and the missing fields are what
  // make it a preface.
  ASSERT_EQ(withHost.head.failure, HeadFailure::none);
  EXPECT_FALSE(withHost.head.isPreface);
  EXPECT_FALSE(withHost.request.close);
}

// Parses three heads into one request. The first sets the members that the second leaves out: a
// scheme, a length, the close intent and four fields. Any member that the parser forgets to reset
// keeps its old value and fails below. A new member of the request needs the same care.
TEST(ParseRequestHead, ReusesARequestWithoutStaleState) {
  IncomingRequest request;
  // The address belongs to the connection and not to a head, so it must survive each parse.
  request.setRemoteAddr("127.0.0.1:5000");
  ASSERT_EQ(parseRequestHead("POST http://h/x HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 4\r\n\r\n",
                             HeadInput::complete, request)
                .failure,
            HeadFailure::none);
  ASSERT_EQ(parseRequestHead("GET /y HTTP/1.1\r\nHost: z\r\nD: 4\r\n\r\n", HeadInput::complete, request).failure,
            HeadFailure::none);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.host, "z");
  EXPECT_EQ(request.url.scheme, "");
  EXPECT_EQ(request.contentLength, -1);
  EXPECT_FALSE(request.close);
  // The first head left four fields, and a single one may remain. A count that isn't reset would
  // let B, C or Content-Length show through.
  ASSERT_EQ(request.header.fields().size(), 1u);
  EXPECT_EQ(request.header.fields()[0].name, "D");
  EXPECT_EQ(request.remoteAddr(), "127.0.0.1:5000");

  ASSERT_EQ(parseRequestHead("BAD\r\n\r\n", HeadInput::complete, request).failure, HeadFailure::malformed);
  // A refused head must not leave the fields of the request before it, or the caller could act on
  // those.
  EXPECT_TRUE(request.header.empty());
}

// The count stops at the first byte that is no line end and at four bytes at most. So "\r\nX\r\n"
// drops 2, although more line ends follow, and three CR LF pairs drop 4, which leaves the last
// pair in place.
TEST(LeadingNewlinesAfterPost, DropsLineEndsAmongTheFirstFourBytes) {
  const struct {
    std::string bytes;
    std::size_t dropped;
  } cases[] = {
      {"", 0},         {"GET ", 0},       {"\r\nGET", 2},    {"\n", 1},
      {"\r\n\r\n", 4}, {"\r\n\r\n\r\n", 4}, {"\r\nX\r\n", 2}, {"\n\n\nGET", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(leadingNewlinesAfterPost(c.bytes), c.dropped);
  }
}

TEST(LeadingNewlinesAfterPost, LetsAHeadAfterAnEmptyLineBeRead) {
  const std::string bytes = "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The drop has to come before the search and the parse, because a head that begins with an empty
  // line is refused as malformed.
  const std::string_view head = std::string_view(bytes).substr(leadingNewlinesAfterPost(bytes));
  // Starts at 0 because the offset counts from the start of the view being searched, which here
  // begins after the dropped bytes.
  std::size_t scanned = 0;
  ASSERT_EQ(findHeadEnd(head, scanned), head.size());
  EXPECT_EQ(parse(head).head.failure, HeadFailure::none);
}

// Index just past the empty line when the bytes arrive whole.
struct HeadEndCase {
  std::string bytes;
  // Counts from the start of the bytes and is npos while the head has no end yet. Bytes of a next
  // request may follow.
  std::size_t end;
};

// The head ends at a line feed followed by another, or by a carriage return and a line feed. In
// the first case that is 16 for the request line, 9 for Host and 2 for the empty line, 27 in all.
// Two carriage returns before the line feed don't make an empty line, and a trailing carriage
// return has to wait for its line feed.
const HeadEndCase headEndCases[] = {
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
    {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\n\r\n", 27},
    {"GET / HTTP/1.0\n\n", 16},
    {"GET / HTTP/1.0\nA: b\n\r\nrest", 22},
    {"GET / HTTP/1.0\r\nA: b\r\n\nrest", 23},
    {"\r\n\r\n", 4},
    {"\n\n", 2},
    {"GET / HTTP/1.1\r\nA: b\r\r\nB: c\r\n", std::string_view::npos},
    {"GET / HTTP/1.1\r\nA: b\r\n\r", std::string_view::npos},
    {"GET / HTTP/1.1", std::string_view::npos},
    {"", std::string_view::npos},
};

// The offset is both input and result: a search without success leaves in it the place where the
// next one goes on. The caller must pass the same bytes from their start, with more at the end,
// and hand back the offset unchanged.
TEST(FindHeadEnd, FindsTheEmptyLineAcrossSplitReads) {
  for (const HeadEndCase& c : headEndCases) {
    SCOPED_TRACE(c.bytes);
    std::size_t scanned = 0;
    EXPECT_EQ(findHeadEnd(c.bytes, scanned), c.end);
    // Two reads, split at every offset.
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      // A new offset for each split, as one left over from the last split would skip bytes.
      std::size_t resume = 0;
      std::size_t first = findHeadEnd(std::string_view(c.bytes).substr(0, split), resume);
      // If the first part already holds the end, that answer must equal the one for the whole.
      // Otherwise the second search sees all the bytes and must find an empty line that lies
      // across the split, as with "\r\n" in one read and "\r\n" in the next.
      std::size_t found = first != std::string_view::npos ? first : findHeadEnd(c.bytes, resume);
      EXPECT_EQ(found, c.end) << "split at " << split;
    }
    // One byte per read.
    std::size_t resume = 0;
    std::size_t found = std::string_view::npos;
    // Begins with no bytes, so an empty read is covered, and stops at the first success, where a
    // reader would stop too.
    for (std::size_t have = 0; have <= c.bytes.size() && found == std::string_view::npos; ++have) {
      found = findHeadEnd(std::string_view(c.bytes).substr(0, have), resume);
      // An offset past the bytes given would make the next search skip some it has not seen.
      EXPECT_LE(resume, have);
    }
    EXPECT_EQ(found, c.end);
  }
}

TEST(FindHeadEnd, DoesNotRescanWhatItHasSeen) {
  std::string bytes = "GET / HTTP/1.1\r\nX: " + std::string(1000, 'a');
  std::size_t scanned = 0;
  EXPECT_EQ(findHeadEnd(bytes, scanned), std::string_view::npos);
  EXPECT_EQ(scanned, bytes.size());
  bytes += "\r\n";
  EXPECT_EQ(findHeadEnd(bytes, scanned), std::string_view::npos);
  // Here 1019 bytes were searched and two were added. The line feed at index 1020 could begin an
  // empty line, so the offset stays on it; moving to 1021 would lose the match once the second
  // pair arrives.
  EXPECT_EQ(scanned, bytes.size() - 1);  // the line feed waits for what follows it
  bytes += "\r\n";
  EXPECT_EQ(findHeadEnd(bytes, scanned), bytes.size());
}

// Random and mutated heads: the parser must return, with an answer for every
// failure and a consistent request for every success.
TEST(ParseRequestHead, SurvivesArbitraryBytes) {
  // Accepted forms to start from, so that a few edits stay close to the borders of the rules.
  // Random bytes alone would nearly all fail in the request line.
  const std::string seeds[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /x HTTP/1.0\r\nContent-Length: 5\r\nConnection: keep-alive\r\nX: a\r\n b\r\n\r\n",
      "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: a, b\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "CONNECT h:1 HTTP/1.1\r\n\r\n",
  };
  // Bytes that mean something to the parser, with NUL, DEL and 0xff for the checks on values.
  const char alphabet[] = {'\r', '\n', ' ', '\t', ':', ',', '\0', 'a', 'H', '/', '1', '.', '\x7f', '\xff'};
  // A fixed seed repeats the same run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  // Gives an index from 0 to n - 1. It must not be called with 0, as n - 1 would wrap to the
  // largest size.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  IncomingRequest reused;
  std::size_t served = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    // One round in four uses pure random bytes. The others start from a seed and get one to six
    // edits.
    if (round % 4 == 0) {
      const std::size_t length = pick(200);
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(pick(256)));
    } else {
      bytes = seeds[pick(std::size(seeds))];
      const std::size_t edits = 1 + pick(6);
      for (std::size_t i = 0; i < edits; ++i) {
        // The place may equal the size, which the two insertions accept as the end. Replacing and
        // erasing need a byte there and are skipped.
        const std::size_t at = pick(bytes.size() + 1);
        switch (pick(4)) {
          case 0: bytes.insert(bytes.begin() + at, alphabet[pick(std::size(alphabet))]); break;
          case 1: if (at < bytes.size()) bytes[at] = alphabet[pick(std::size(alphabet))]; break;
          case 2: if (at < bytes.size()) bytes.erase(at, 1 + pick(4)); break;
          case 3: bytes.insert(at, bytes.substr(0, pick(bytes.size() + 1))); break;
        }
      }
    }
    // Picked apart from the bytes, so a whole head may be called cut and a cut one complete. The
    // parser must cope with each combination.
    const HeadInput input = static_cast<HeadInput>(pick(3));
    IncomingRequest fresh;
    // Odd rounds share one request and so also run into what the round before left in it, after a
    // success or a failure.
    IncomingRequest& request = round % 2 == 0 ? fresh : reused;
    const ParsedHead parsed = parseRequestHead(bytes, input, request);
    if (parsed.failure == HeadFailure::none) {
      ++served;
      ASSERT_FALSE(request.method.empty()) << ::testing::PrintToString(bytes);
      ASSERT_FALSE(request.header.has("Host")) << ::testing::PrintToString(bytes);
      for (const auto& f : request.header.fields()) ASSERT_FALSE(f.name.empty());
    } else if (parsed.failure != HeadFailure::endOfStream) {
      ++refused;
      ASSERT_FALSE(headFailureAnswer(parsed.failure).empty());
    }
    // The offset may come out one past the end of the bytes, and the search must not read there.
    std::size_t scanned = pick(bytes.size() + 2);
    const std::size_t end = findHeadEnd(bytes, scanned);
    ASSERT_TRUE(end == std::string_view::npos || end <= bytes.size());
    ASSERT_LE(leadingNewlinesAfterPost(bytes), 4u);
  }
  // Both roads must have been taken for the run to mean anything.
  EXPECT_GT(served, 100u);
  EXPECT_GT(refused, 100u);
}

// The request line split the plain way: up to the first line feed, one
// carriage return before it dropped, at the first blank and the next.
struct PlainRequestLine {
  // Stays false when there is no line feed or fewer than two blanks; the three parts are then
  // empty and mean nothing.
  bool split = false;
  std::string method, target, version;
};

// Serves as the reference for the parser's faster search. It judges no part: further blanks stay
// in the version, as in "HTTP/1.0 x", where the caller's length check then rejects them.
PlainRequestLine splitThePlainWay(std::string_view bytes) {
  PlainRequestLine out;
  const std::size_t feed = bytes.find('\n');
  if (feed == std::string_view::npos) return out;
  std::string_view line = bytes.substr(0, feed);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  // If there is no first blank, its npos is carried over. Adding one to npos would wrap to 0 and
  // start a second search from the beginning.
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return out;
  out = {true, std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
         std::string(line.substr(second + 1))};
  return out;
}

// Inserts random bytes into request lines and compares the parser's split with the plain one.
// Accepted lines must give equal parts; refused lines must have a fault that the plain rules can
// see too.
TEST(ParseRequestHead, SplitsTheRequestLineAsThePlainWayDoes) {
  // Blanks, line ends and tabs around and across the sixteen-byte blocks the
  // line is searched in.
  // No line feed among them: what follows the first is field lines.
  const char alphabet[] = {' ', ' ', '\r', '\t', 'G', 'E', 'T', '/', 'a', 'H', 'P', '1', '.'};
  const std::string stems[] = {"GET /", "GET /0123456789abcdef", "GET /x HTTP/1.1", "GET /x HTTP/1.0 "};
  std::mt19937 random(11);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t served = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string line = stems[pick(std::size(stems))];
    // Up to 39 insertions at random places push the blanks across block borders. The count is
    // drawn once, before the first insertion.
    for (std::size_t more = pick(40); more > 0; --more) line.insert(pick(line.size() + 1), 1, alphabet[pick(std::size(alphabet))]);
    if (pick(2) == 0) line += " HTTP/1." + std::to_string(pick(2));
    // The Host line and the end are sound, so a refusal must come from the request line.
    const std::string head = line + (pick(2) == 0 ? "\r\n" : "\n") + "Host: h\r\n\r\n";
    SCOPED_TRACE(::testing::PrintToString(head));
    const PlainRequestLine plain = splitThePlainWay(head);
    Outcome out = parse(head);
    // An unsupported version is found after the line was split, so its parts are filled in and can
    // be compared as well.
    if (out.head.failure == HeadFailure::none || out.head.failure == HeadFailure::unsupportedVersion) {
      ASSERT_TRUE(plain.split);
      EXPECT_EQ(out.request.method, plain.method);
      EXPECT_EQ(out.request.target, plain.target);
      EXPECT_EQ("HTTP/" + std::to_string(out.request.protoMajor) + "." + std::to_string(out.request.protoMinor),
                plain.version);
      served += out.head.failure == HeadFailure::none ? 1 : 0;
    } else {
      // Refused for the line: it does not split, or one of its parts is bad.
      ASSERT_EQ(out.head.failure, HeadFailure::malformed);
      UrlParts parts;
      // Spells out what a good line needs: a method made of token bytes, a version of exactly
      // eight bytes with a digit at 5 and 7 and a dot at 6, and a target that parses. The target
      // goes through the real target parser, so this test checks the split and not the rules for
      // targets.
      const bool good = plain.split && !plain.method.empty() && isToken(plain.method) &&
                        plain.version.size() == 8 && plain.version.starts_with("HTTP/") &&
                        std::isdigit(static_cast<unsigned char>(plain.version[5])) && plain.version[6] == '.' &&
                        std::isdigit(static_cast<unsigned char>(plain.version[7])) &&
                        parseRequestTarget(plain.target, parts);
      EXPECT_FALSE(good) << plain.method << "|" << plain.target << "|" << plain.version;
    }
  }
  EXPECT_GT(served, 300u);  // both roads taken
}

// All of a parse that a handler or the connection can see, as text.
std::string describe(const ParsedHead& parsed, const IncomingRequest& request) {
  // The kind of failure comes first and is all that is compared for a refused head, as the request
  // then holds nothing to rely on.
  std::string out = std::to_string(static_cast<int>(parsed.failure));
  if (parsed.failure != HeadFailure::none) return out;
  for (const std::string* text : {&request.method, &request.target, &request.url.path, &request.host}) {
    out += ' ';
    out += *text;
  }
  out += ' ';
  // Both parts of the version are single digits, so 1.1 gives 11 and two versions can't give the
  // same number.
  out += std::to_string(request.protoMajor * 10 + request.protoMinor);
  out += ' ';
  out += std::to_string(request.contentLength);
  for (bool flag : {request.chunked, request.close, parsed.isPreface, parsed.bodyRunsToEndOfStream,
                    parsed.framingDisputed})
    out += flag ? '1' : '0';
  for (const auto& f : request.header.fields()) {
    out += '\n';
    out += f.name;
    out += '=';
    out += f.value;
  }
  // Adds the value and the number of lines for each field the request keeps a note of, so that a
  // wrong note shows even if the fields are right.
  for (std::size_t i = 0; i < requestFieldCount; ++i) {
    out += ' ';
    out += request.field(static_cast<RequestField>(i));
    out += '/';
    out += std::to_string(request.fieldLines(static_cast<RequestField>(i)));
  }
  return out;
}

// The connection hands the parse all it has buffered when that ends with an
// empty line: what follows the head must change nothing, and the parse must
// end the head where the search for its end would.
TEST(ParseRequestHead, EndsTheHeadWhereTheSearchForItsEndWould) {
  const std::string seeds[] = {
      "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n",
      "POST /x HTTP/1.0\r\nContent-Length: 5\r\nConnection: keep-alive\r\nX: a\r\n b\r\n\r\n",
      "GET /a HTTP/1.1\nHost: h\nRange: bytes=1-2\n\n",
      "PRI * HTTP/2.0\r\n\r\n",
  };
  // The tails that aren't empty finish with an empty line, which keeps most edited heads usable: a
  // second request, a body, and bare line ends that could be mistaken for part of the head.
  const std::string tails[] = {"", "GET / HTTP/1.1\r\nHost: b\r\n\r\n", "hello\r\n\r\n", "\n\n", "\r\n\n"};
  const char alphabet[] = {'\r', '\n', ' ', '\t', ':', 'a', 'H', '\0'};
  std::mt19937 random(23);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t served = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seeds[pick(std::size(seeds))];
    for (std::size_t edits = pick(4); edits > 0; --edits) {
      const std::size_t at = pick(bytes.size() + 1);
      if (pick(2) == 0)
        bytes.insert(bytes.begin() + at, alphabet[pick(std::size(alphabet))]);
      else if (at < bytes.size())
        bytes[at] = alphabet[pick(std::size(alphabet))];
    }
    bytes += tails[pick(std::size(tails))];
    // Edits can spoil the ending. Such bytes are skipped, because the parse is given several heads
    // at once only when they end with an empty line.
    if (!endsWithEmptyLine(bytes)) continue;
    std::size_t scanned = 0;
    const std::size_t end = findHeadEnd(bytes, scanned);
    // Bytes that end with an empty line contain one, so the search must succeed, be it at an
    // earlier place than the tail.
    ASSERT_NE(end, std::string_view::npos) << ::testing::PrintToString(bytes);
    IncomingRequest whole, alone;
    // Not initialised: the parser has to set the end in each case, for a refused head too, as the
    // checks below read it before they look at the failure.
    std::size_t wholeEnd, aloneEnd;
    const ParsedHead fromWhole = parseRequestHead(bytes, HeadInput::complete, whole, wholeEnd);
    const ParsedHead fromAlone =
        parseRequestHead(std::string_view(bytes).substr(0, end), HeadInput::complete, alone, aloneEnd);
    ASSERT_EQ(wholeEnd, end) << ::testing::PrintToString(bytes);
    ASSERT_EQ(aloneEnd, end) << ::testing::PrintToString(bytes);
    // The first parse could see the tail and the second could not. Any difference means that bytes
    // after the head had an effect.
    ASSERT_EQ(describe(fromWhole, whole), describe(fromAlone, alone)) << ::testing::PrintToString(bytes);
    served += fromWhole.failure == HeadFailure::none ? 1 : 0;
  }
  EXPECT_GT(served, 1000u);
}

// The plain byte-by-byte rule, to hold the word-at-a-time forms against.
std::string canonicalByTheRule(std::string_view name) {
  std::string out(name);
  // A name starts as if a hyphen came before it, so its first letter is raised.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after each byte, letter or not: in "x1-2y" the 2 uses up the hyphen's effect, and the y
    // stays small.
    upper = c == '-';
  }
  return out;
}

TEST(ParseRequestHead, CanonicalisesNamesOfEveryLengthAndMix) {
  // Hyphens, digits and other token bytes at and across word boundaries.
  std::mt19937 random(7);
  // Holds the hyphen twice, both cases, digits and other token bytes, so that no drawn name is
  // refused and words differ in which bytes change.
  const std::string_view alphabet = "aZ-9_.!x-Qm";
  for (int round = 0; round < 3000; ++round) {
    // Lengths from 1 to 40 cover names shorter than a word, whole words and rests.
    std::string name(1 + random() % 40, 'a');
    for (char& c : name) c = alphabet[random() % alphabet.size()];
    SCOPED_TRACE(name);
    Outcome out = parse("GET / HTTP/1.0\r\n" + name + ": v\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    ASSERT_EQ(out.request.header.fields().size(), 1u);
    EXPECT_EQ(out.request.header.fields()[0].name, canonicalByTheRule(name));
  }
  for (std::string_view name : {"abcdefg-h", "abcdefgh-ijklmnop", "-------x", "UPPER-CASE-NAME-LONGER",
                                "sec-fetch-dest", "x1-2y-z3abcdefgh"}) {
    Outcome out = parse("GET / HTTP/1.0\r\n" + std::string(name) + ": v\r\n\r\n");
    ASSERT_EQ(out.head.failure, HeadFailure::none) << name;
    EXPECT_EQ(out.request.header.fields()[0].name, canonicalByTheRule(name)) << name;
  }
}

// Every field the server reads, and names that most requests carry.
constexpr std::string_view commonNames[] = {
    "Connection", "Content-Length", "Transfer-Encoding", "Expect", "Range", "Trailer", "If-Match",
    "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "User-Agent", "Accept",
    "Accept-Language", "Accept-Encoding", "Referer", "Upgrade-Insecure-Requests", "Cache-Control",
    "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User", "Dnt", "Te", "Via", "Cookie",
    "Sec-Ch-Ua-Platform", "X-Real-Ip"};

// Spellings of `name` that differ from it in one place: a byte replaced by
// another token byte, one more or one fewer.
std::vector<std::string> nearMisses(std::string_view name) {
  // Common names may be recognised by a quicker way than others. These spellings come as close as
  // possible without being the name, so a comparison that leaves out a byte or the length gives
  // itself away.
  std::vector<std::string> out;
  for (std::size_t at = 0; at < name.size(); ++at)
    for (char other : {'_', '1', 'q', '-', '.'}) {
      std::string miss(name);
      // Skips a replacement that equals the byte apart from its case: a q put in place of a Q
      // would still spell the same name.
      if (lowerAscii(miss[at]) == other) continue;
      miss[at] = other;
      out.push_back(miss);
    }
  // Changes of length: one byte more, then the first and the last one missing. The shortest name
  // has two bytes, so none of these is empty.
  out.push_back(std::string(name) + "s");
  out.push_back(std::string(name.substr(1)));
  out.push_back(std::string(name.substr(0, name.size() - 1)));
  return out;
}

// A parsed request notes the value and line count of certain fields, and a handler may read either
// the note or the field. Both must agree, for absent fields as well, where the note is empty and
// the count 0.
void expectNotesAgreeWithTheNames(const IncomingRequest& request) {
  for (std::size_t i = 0; i < requestFieldCount; ++i) {
    const auto field = static_cast<RequestField>(i);
    const std::string_view name = requestFieldName(field);
    EXPECT_EQ(request.field(field), request.header.get(name)) << name;
    EXPECT_EQ(request.fieldLines(field), request.header.count(name)) << name;
  }
}

TEST(ParseRequestHead, SpellsCommonNamesInAnyCaseCanonicallyAndTellsNearMissesApart) {
  for (std::string_view name : commonNames) {
    std::string upper(name), lower(name), alternating(name);
    for (std::size_t i = 0; i < upper.size(); ++i) {
      upper[i] = upperAscii(upper[i]);
      lower[i] = lowerAscii(lower[i]);
      // Changes case from one byte to the next, so that a word holds both cases at once.
      alternating[i] = i % 2 == 0 ? upper[i] : lower[i];
    }
    std::vector<std::string> spellings = {std::string(name), upper, lower, alternating};
    for (const std::string& miss : nearMisses(name)) spellings.push_back(miss);
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(spelling);
      // The fields before and after show whether the name got the right place. The value 1 is also
      // a valid Content-Length, so that name isn't refused for its value.
      Outcome out = parse("GET / HTTP/1.0\r\nX-Before: 1\r\n" + spelling + ": 1\r\nX-After: 2\r\n\r\n");
      ASSERT_EQ(out.head.failure, HeadFailure::none);
      // The plain rule gives the expected spelling for near misses and true names alike.
      const std::string canonical = canonicalByTheRule(spelling);
      if (canonical == "Transfer-Encoding") {
        EXPECT_EQ(out.request.header.size(), 2u);  // taken out of the request
      } else {
        ASSERT_EQ(out.request.header.size(), 3u);
        EXPECT_EQ(out.request.header.fields()[1].name, canonical);
      }
      expectNotesAgreeWithTheNames(out.request);
    }
  }
}

TEST(ParseRequestHead, RefusesABadByteInACommonNameWhereverItSits) {
  for (std::string_view name : commonNames) {
    for (std::size_t at = 0; at < name.size(); ++at) {
      // A byte that is a letter's case away from the one it replaces, or
      // that lands on a hyphen once 0x20 is set, is no name byte either.
      for (int byte : {int{'\r'}, 0x00, int{'@'}, name[at] | 0x80, name[at] ^ 0x40}) {
        std::string bad(name);
        bad[at] = static_cast<char>(byte);
        // Some changes give another token byte: a hyphen (0x2d) with 0x40 flipped is an m. That
        // name is valid and no case for this test.
        if (isTokenChar(static_cast<unsigned char>(bad[at]))) continue;
        SCOPED_TRACE(::testing::Message() << name << " byte " << byte << " at " << at);
        EXPECT_EQ(parse("GET / HTTP/1.0\r\n" + bad + ": 1\r\n\r\n").head.failure, HeadFailure::malformed);
      }
      // A blank has its own kind of failure within a name, whereas the bytes above make the head
      // malformed. At the last place it is the blank before the colon.
      std::string blank(name);
      blank[at] = ' ';
      // At the start it makes the line a continuation, with nothing to continue.
      EXPECT_EQ(parse("GET / HTTP/1.0\r\n" + blank + ": 1\r\n\r\n").head.failure,
                at == 0 ? HeadFailure::malformed : HeadFailure::invalidHeaderName)
          << blank;
    }
  }
}

TEST(ParseRequestHead, RefusesABadNameByteAtEveryPlaceOfAWord) {
  for (int byte : {0x00, int{'\r'}, int{'@'}, int{'('}, 0x7f, 0x80, 0xff}) {
    // Nineteen bytes are two words of eight and three more, so the bad byte also lands in the
    // rest.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string name(19, 'n');
      name[at] = static_cast<char>(byte);
      SCOPED_TRACE(::testing::Message() << "byte " << byte << " at " << at);
      EXPECT_EQ(parse("GET / HTTP/1.0\r\n" + name + ": v\r\n\r\n").head.failure, HeadFailure::malformed);
    }
  }
}

TEST(ParseRequestHead, NotesWhereTheFieldsItReadsSit) {
  // Mixes noted fields with one that isn't, in several spellings, and repeats Range and
  // Connection, so that a note must keep the first value and still count the later lines.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: a\r\nrange: bytes=1-2\r\nX-Other: 1\r\nIF-MATCH: *\r\n"
      "Connection: keep-alive\r\nconnection: close\r\nIf-None-Match: \"a\"\r\n"
      "If-Modified-Since: x\r\nIf-Unmodified-Since: y\r\nIf-Range: z\r\nExpect: e\r\n"
      "Trailer: t\r\nRange: second\r\nContent-Length: 5\r\n\r\n";
  Outcome out = parse(head);
  ASSERT_EQ(out.head.failure, HeadFailure::none);
  EXPECT_TRUE(out.request.close);  // the second Connection line counts
  for (std::size_t i = 0; i < requestFieldCount; ++i) {
    const auto field = static_cast<RequestField>(i);
    const std::string_view name = requestFieldName(field);
    SCOPED_TRACE(name);
    // The search through the fields is the reference: the note must give the same first value and
    // the same count.
    EXPECT_EQ(out.request.field(field), out.request.header.get(name));
    EXPECT_EQ(out.request.fieldLines(field), out.request.header.count(name));
  }
  // Two Range lines came in. The note holds the first and doesn't move to the second.
  EXPECT_EQ(out.request.field(RequestField::range), "bytes=1-2");
  EXPECT_EQ(out.request.fieldLines(RequestField::transferEncoding), 0u);
}

TEST(ParseRequestHead, KeepsTheNotesRightWhenFramingFieldsGo) {
  // In each head a framing field is removed or folded ahead of a noted one. In the first, Range
  // and If-Match stand at places 1 and 3 once Host is gone, and at 0 and 1 after Content-Length
  // and Transfer-Encoding go too. A note that keeps the old place would point at another field or
  // past the end.
  const std::string heads[] = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nRange: r\r\nTransfer-Encoding: chunked\r\n"
      "If-Match: *\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nRange: r\r\nContent-Length: 3 \r\n"
      "If-Match: *\r\n\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nRange: r\r\nIf-Match: *\r\n\r\n",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    Outcome out = parse(head);
    ASSERT_EQ(out.head.failure, HeadFailure::none);
    for (std::size_t i = 0; i < requestFieldCount; ++i) {
      const auto field = static_cast<RequestField>(i);
      EXPECT_EQ(out.request.field(field), out.request.header.get(requestFieldName(field)));
      EXPECT_EQ(out.request.fieldLines(field), out.request.header.count(requestFieldName(field)));
    }
    // Checked against fixed text as well, since a field lost from both the notes and the map would
    // pass the comparison above.
    EXPECT_EQ(out.request.field(RequestField::range), "r");
    EXPECT_EQ(out.request.field(RequestField::ifMatch), "*");
  }
}

// No parse has filled in the notes here, so the lookup must fall back on the fields themselves.
// Code that builds a request by hand depends on this.
TEST(IncomingRequest, SearchesTheFieldsOfARequestMadeByHand) {
  IncomingRequest request;
  request.header.add("If-Match", "*");
  EXPECT_EQ(request.field(RequestField::ifMatch), "*");
  // A field that is absent gives an empty value, not a failure.
  EXPECT_EQ(request.field(RequestField::range), "");
}

}  // namespace
}  // namespace site
