/*
 * Drives a chunked body decoder with input cut into pieces of chosen sizes and gathers what it
 * returns until it is done, has failed or runs out of input. The results must not depend on the
 * cuts, so well-formed bodies are decoded whole and in small pieces. Other tests check that
 * decoding stops at the end of the body, that a payload limit holds, and that malformed coding
 * ends in failure and not in a finished body.
 */
#include "server/http/chunked_decoder.hpp"

#include <string>

#include <gtest/gtest.h>

namespace site {
namespace {

struct Decoded {
  std::string payload;
  bool done = false;
  bool failed = false;
  // Summed over all calls. Once the body is done, this is its coded length, with size lines and
  // trailer fields included.
  std::size_t consumed = 0;
};

// Feeds the input in pieces of `piece` bytes, as a socket might deliver it.
Decoded decodeInPieces(std::string_view input, std::size_t piece, std::size_t maxPayload = SIZE_MAX) {
  ChunkedDecoder decoder;
  Decoded out;
  std::string pending;
  std::size_t fed = 0;
  while (!decoder.done() && !decoder.failed()) {
    if (pending.empty()) {
      // Input that runs out here leaves both flags false, which tells a cut body from a malformed
      // one.
      if (fed == input.size()) break;
      std::size_t take = std::min(piece, input.size() - fed);
      pending.assign(input.substr(fed, take));
      fed += take;
    }
    // The loop relies on progress: with bytes pending, a call must consume some, finish or fail,
    // or the same bytes would be offered for good.
    ChunkedDecoder::Progress step = decoder.decode(pending, maxPayload);
    // Copied before the erase below changes the buffer that was decoded from.
    out.payload.append(step.payload);
    out.consumed += step.consumed;
    pending.erase(0, step.consumed);
  }
  out.done = decoder.done();
  out.failed = decoder.failed();
  return out;
}

TEST(ChunkedDecoder, DecodesWellFormedBodiesHoweverTheyArrive) {
  struct Case {
    const char* name;
    std::string input;
    std::string payload;
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"two chunks, upper-case hex", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
      {"extensions and blanks", "3 ;name=value\r\nabc\r\n0;last\r\n\r\n", "abc"},
      {"trailer fields", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "abc"},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc"},
      {"empty body", "0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Decoded decoded = decodeInPieces(c.input, piece);
      EXPECT_TRUE(decoded.done);
      EXPECT_EQ(decoded.payload, c.payload);
      EXPECT_EQ(decoded.consumed, c.input.size());
    }
  }
}

TEST(ChunkedDecoder, LeavesWhatFollowsTheBody) {
  std::string input = "2\r\nab\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  Decoded decoded = decodeInPieces(input, input.size());
  EXPECT_TRUE(decoded.done);
  // The coded body takes 12 of the 28 bytes; the 16 of the next request line must not be counted
  // as consumed.
  EXPECT_EQ(decoded.consumed, input.size() - std::string_view("GET / HTTP/1.1\r\n").size());
}

TEST(ChunkedDecoder, GivesAtMostTheRequestedPayload) {
  ChunkedDecoder decoder;
  std::string input = "a\r\n0123456789\r\n0\r\n\r\n";
  // The chunk holds ten bytes (hex a) and the limit is four. The second call resumes after the
  // consumed bytes, in the middle of the chunk, and gets the other six.
  ChunkedDecoder::Progress first = decoder.decode(input, 4);
  EXPECT_EQ(first.payload, "0123");
  ChunkedDecoder::Progress second = decoder.decode(std::string_view(input).substr(first.consumed), 100);
  EXPECT_EQ(second.payload, "456789");
}

TEST(ChunkedDecoder, RefusesMalformedCoding) {
  // Seventeen hex digits with a leading 1 make 2 to the power of 64, one more than 64 bits hold.
  // The endless size line has a valid size, so its length alone must get it refused.
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"no size", "\r\nabc\r\n0\r\n\r\n"},
      {"size not hex", "g\r\n"},
      {"bare line feed after the size", "3\nabc\r\n0\r\n\r\n"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n"},
      {"bare line feed after the data", "3\r\nabc\n0\r\n\r\n"},
      {"seventeen digits", "10000000000000000\r\n"},
      {"control byte in an extension", "3;a\x01\r\nabc\r\n"},
      {"bare line feed ends the body", "0\r\n\n"},
      {"line feed in a trailer", "0\r\nX: y\n\r\n"},
      {"endless size line", "1;" + std::string(5000, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = decodeInPieces(c.input, 3);
    EXPECT_TRUE(decoded.failed);
    EXPECT_FALSE(decoded.done);
  }
}

}  // namespace
}  // namespace site
