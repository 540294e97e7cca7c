/*
 * Decodes valid and malformed UTF-8 at position 0, then encodes code points and decodes them
 * again, so the second test relies on the decoder the first one checks.
 */
#include "server/logging/utf8_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(DecodeUtf8, TakesStrictUtf8Only) {
  struct Case {
    std::string text;
    char32_t codePoint;
    std::size_t length;  // 0: invalid
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xC0\xAF", 0, 0},          // overlong, two bytes
      {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", 0, 0},  // overlong, four bytes
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\xE2\x28\xA1", 0, 0},      // not a continuation
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DecodedChar decoded = decodeUtf8(c.text, 0);
    EXPECT_EQ(decoded.length, c.length);
    // Length 0 alone marks invalid input; the code point is left unchecked then.
    if (c.length != 0) {
      EXPECT_EQ(decoded.codePoint, c.codePoint);
    }
  }
}

TEST(AppendUtf8, EncodesWhatDecodeReads) {
  // Mostly the edges where the encoded length changes: 0x7FF is the last two-byte value, 0x800 the
  // first of three bytes, 0xFFFF the last, and 0x10000 the first of four.
  for (char32_t c : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                     char32_t{0x10FFFF}}) {
    std::string text;
    appendUtf8(text, c);
    DecodedChar decoded = decodeUtf8(text, 0);
    EXPECT_EQ(decoded.codePoint, c);
    EXPECT_EQ(decoded.length, text.size());
  }
}

}  // namespace
}  // namespace site
