/*
 * Runs parseByteRanges and formatContentRange against tables of header values paired with a
 * content size. Both the actual and the expected result pass through describe, so a mismatch
 * prints as readable text rather than as raw structs. The first two tests cover accepted values
 * and the two kinds of error, the third feeds very long values, and the last checks the reverse
 * direction, from a range back to header text.
 */
#include "server/static/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace site {
namespace {

using Ranges = std::vector<ByteRange>;

// Turns either outcome into one comparable string. An error becomes its message; ranges become
// start+length pairs, each followed by a space. So {{0, 2}, {5, 995}} reads "[0+2 5+995 ]", and an
// empty list reads "[]".
std::string describe(const std::expected<Ranges, RangeError>& result) {
  if (!result) return std::string(rangeErrorMessage(result.error()));
  std::string text = "[";
  for (const ByteRange& r : *result) text += std::to_string(r.start) + "+" + std::to_string(r.length) + " ";
  return text + "]";
}

// One table row: the header value, the content size it is resolved against, and either the ranges
// or the error that must come back.
struct Case {
  std::string_view value;
  std::int64_t size;
  std::expected<Ranges, RangeError> expected;
};

const auto malformed = std::unexpected(RangeError::malformed);
const auto noOverlap = std::unexpected(RangeError::noOverlap);

TEST(ParseByteRanges, AcceptsRangesInTheirOrder) {
  // The header names inclusive ends while ByteRange holds a length, so "0-99" gives {0, 100}. An
  // end past the content is clipped: "500-5000" of 1000 leaves 500 bytes. A suffix longer than the
  // content, such as "-2000", selects all of it. Order and duplicates are kept, and values without
  // any element give an empty list, not an error.
  const Case cases[] = {
      {"", 1000, Ranges{}},
      {"bytes=", 1000, Ranges{}},
      {"bytes= , ,", 1000, Ranges{}},
      {"bytes=0-99", 1000, Ranges{{0, 100}}},
      {"bytes=-2000", 1000, Ranges{{0, 1000}}},
      {"bytes=-1", 1000, Ranges{{999, 1}}},
      {"bytes=500-5000", 1000, Ranges{{500, 500}}},
      {"bytes=500-", 1000, Ranges{{500, 500}}},
      {"bytes=999-999", 1000, Ranges{{999, 1}}},
      {"bytes=5-5", 1000, Ranges{{5, 1}}},
      {"bytes= 0 - 1 ,\t 5-\r\n", 1000, Ranges{{0, 2}, {5, 995}}},
      {"bytes=9-9,0-0,0-0", 1000, Ranges{{9, 1}, {0, 1}, {0, 1}}},
      // Elements that select nothing drop out when another range is valid.
      {"bytes=1000-,0-9", 1000, Ranges{{0, 10}}},
      {"bytes=0-9,-0", 1000, Ranges{{0, 10}}},
      // Signs allowed by a signed decimal parse.
      {"bytes=+5-+6", 1000, Ranges{{5, 2}}},
      {"bytes=-+5", 1000, Ranges{{995, 5}}},
      {"bytes=0-9223372036854775807", 1000, Ranges{{0, 1000}}},
      {"bytes=-9223372036854775807", 1000, Ranges{{0, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " of " + std::to_string(c.size));
    EXPECT_EQ(describe(parseByteRanges(c.value, c.size)), describe(c.expected));
  }
}

TEST(ParseByteRanges, RejectsMalformedValuesAndReportsNoOverlap) {
  // Malformed outranks noOverlap: "1000-,junk" is malformed although its first element merely
  // misses the content. With size 0 even "0-" and "-5" select nothing.
  const Case cases[] = {
      {"bytes=10-5", 1000, malformed},
      {"Bytes=0-1", 1000, malformed},
      {"bytes =0-1", 1000, malformed},
      {"items=0-1", 1000, malformed},
      {"bytes=5", 1000, malformed},
      {"bytes=-", 1000, malformed},
      {"bytes=--5", 1000, malformed},
      {"bytes=-5-", 1000, malformed},
      {"bytes=-1-5", 1000, malformed},
      {"bytes=-0-5", 1000, malformed},
      {"bytes=a-5", 1000, malformed},
      {"bytes=0-5x", 1000, malformed},
      {"bytes=0-0x5", 1000, malformed},
      {"bytes=++5-6", 1000, malformed},
      {"bytes=+-5-6", 1000, malformed},
      {"bytes=+", 1000, malformed},
      {"bytes=5 6-7", 1000, malformed},
      {"bytes=9223372036854775808-", 1000, malformed},
      {"bytes=0-99999999999999999999999", 1000, malformed},
      {"bytes=-9223372036854775808", 1000, malformed},
      // One bad element spoils the whole value.
      {"bytes=0-1,junk", 1000, malformed},
      {"bytes=1000-,junk", 1000, malformed},
      {"bytes=1000-", 1000, noOverlap},
      {"bytes=1000-2000,5000-", 1000, noOverlap},
      {"bytes=-0", 1000, noOverlap},
      {"bytes=0-", 0, noOverlap},
      {"bytes=-5", 0, noOverlap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " of " + std::to_string(c.size));
    EXPECT_EQ(describe(parseByteRanges(c.value, c.size)), describe(c.expected));
  }
}

TEST(ParseByteRanges, HandlesHostileValuesInLinearTime) {
  // Forty thousand elements, each parsed once.
  std::string many = "bytes=";
  // The modulo keeps each start below the size of 1000, so no element drops out and the count
  // stays exact. The trailing comma leaves an empty element, which is skipped.
  for (int i = 0; i < 40000; ++i) many += std::to_string(i % 1000) + "-" + std::to_string(i % 1000) + ",";
  auto ranges = parseByteRanges(many, 1000);
  ASSERT_TRUE(ranges.has_value());
  ASSERT_EQ(ranges->size(), 40000u);
  // The last index is 39999, and 39999 % 1000 is 999.
  EXPECT_EQ(ranges->back(), (ByteRange{999, 1}));

  // The text lands after the trailing comma and so becomes a bad last element, found after 40000
  // good ones.
  many += "bad";
  EXPECT_EQ(describe(parseByteRanges(many, 1000)), "invalid range");

  std::string commas = "bytes=" + std::string(500000, ',') + "0-0";
  EXPECT_EQ(describe(parseByteRanges(commas, 10)), "[0+1 ]");

  std::string hugeNumber = "bytes=0-" + std::string(500000, '9');
  EXPECT_EQ(describe(parseByteRanges(hugeNumber, 10)), "invalid range");
}

TEST(FormatContentRange, WritesInclusiveBounds) {
  EXPECT_EQ(formatContentRange({0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(formatContentRange({999, 1}, 1000), "bytes 999-999/1000");
  // The largest 64-bit signed value. The inclusive end must come out as big - 1, with start plus
  // length just reaching the limit.
  constexpr std::int64_t big = 9223372036854775807;
  EXPECT_EQ(formatContentRange({big - 1, 1}, big), "bytes 9223372036854775806-9223372036854775806/9223372036854775807");
}

}  // namespace
}  // namespace site
