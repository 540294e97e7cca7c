/*
 * Holds the ASCII and field token helpers against plain rules written out in the tests. Where the
 * input is one byte, the loops run through all 256 values. Where it is a text, one marked byte is
 * moved through the places of texts of growing length, so that a helper reading several bytes a
 * turn is tried at its block edges and in the rest after the last block. Tables of texts cover
 * trimming and list elements.
 */
#include "server/http/ascii.hpp"

#include <gtest/gtest.h>

#include "server/http/field_tokens.hpp"

namespace site {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    // Compares the int and not the char: where char is signed, 0xE9 would turn negative. The rule
    // moves 'A' (65) to 'a' (97) by adding 32 and leaves bytes above 127 as they are.
    const bool upper = value >= 'A' && value <= 'Z';
    const bool lower = value >= 'a' && value <= 'z';
    EXPECT_EQ(lowerAscii(c), upper ? static_cast<char>(value + 32) : c) << value;
    EXPECT_EQ(upperAscii(c), lower ? static_cast<char>(value - 32) : c) << value;
  }
  EXPECT_TRUE(equalsIgnoringAsciiCase("Keep-Alive", "kEEP-aLIVE"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("close", "closed"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xC9", "\xE9"));  // Latin-1 É and é stay apart
  EXPECT_EQ(lowerAsciiCopy("HTTP://Ex.AMPLE"), "http://ex.ample");
}

TEST(Ascii, TrimsBlanksOrBlanksAndLineEnds) {
  // The two trims differ in where they stop: " \r a" keeps its carriage return when blanks alone
  // go, and comes down to "a" when line ends go too. Vertical tab and form feed count as neither.
  struct Case {
    std::string_view text, blanks, blanksAndLineEnds;
  } cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"\t a b \t", "a b", "a b"},
      {"\r\n a \r\n", "\r\n a \r\n", "a"},
      {" \r a", "\r a", "a"},
      {"\va\f", "\va\f", "\va\f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimBlanks(c.text), c.blanks);
    EXPECT_EQ(trimBlanksAndLineEnds(c.text), c.blanksAndLineEnds);
  }
}

TEST(Ascii, HexDigitValueKnowsBothCasesAndNothingElse) {
  for (int value = 0; value < 256; ++value) {
    int expected = -1;
    if (value >= '0' && value <= '9') expected = value - '0';
    if (value >= 'a' && value <= 'f') expected = value - 'a' + 10;
    if (value >= 'A' && value <= 'F') expected = value - 'A' + 10;
    EXPECT_EQ(hexDigitValue[value], expected) << value;
  }
  for (int digit = 0; digit < 16; ++digit) {
    // The cast keeps the index from turning negative. Going from digit to character and back must
    // give the same number for both alphabets.
    EXPECT_EQ(hexDigitValue[static_cast<unsigned char>(upperHexDigits[digit])], digit);
    EXPECT_EQ(hexDigitValue[static_cast<unsigned char>(lowerHexDigits[digit])], digit);
  }
}

TEST(FieldTokens, IsTokenAtEveryLength) {
  // The scan takes several bytes a turn: a bad byte is found at any place.
  for (std::size_t length = 1; length <= 12; ++length) {
    std::string name(length, 'a');
    EXPECT_TRUE(isToken(name)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string bad = name;
      bad[at] = ':';
      EXPECT_FALSE(isToken(bad)) << length << " " << at;
    }
  }
  EXPECT_FALSE(isToken(""));
  EXPECT_TRUE(isToken("!#$%&'*+-.^_`|~09AZaz"));
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{} \t\x7f\x80"))
    EXPECT_FALSE(isTokenChar(static_cast<unsigned char>(c))) << int(c);
}

TEST(FieldTokens, HasTokenFindsWholeListElements) {
  struct Case {
    std::string_view value;
    bool hasClose;
  } cases[] = {
      {"close", true},          {"Keep-Alive, CLOSE", true}, {"\tclose ", true},
      {"closed", false},        {"xclose", false},          {"", false},
      {"keep-alive,close", true}, {"close;q=1", false},
  };
  // Elements are compared whole and without regard to case, so a parameter makes "close;q=1" a
  // different element.
  for (const Case& c : cases) EXPECT_EQ(hasToken(c.value, "close"), c.hasClose) << c.value;
}

// Every length around a word and every place of the byte looked for: the
// whole words, the overlapping last one and the short text.
TEST(Ascii, EveryWordPassesFindsAMarkedByteAnywhere) {
  auto noControl = [](std::string_view text) {
    return everyWordPasses(
        text, [](std::uint64_t word) { return bytesBelow0x20(word) | bytesEqualTo(word, 0x7f); },
        [](std::string_view bytes) {
          for (char c : bytes)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
          return true;
        });
  };
  // Twenty-five is three eight-byte words and one byte more, which brings in texts below one word,
  // exact multiples, and rests that need the overlapping last word.
  for (std::size_t length = 0; length <= 25; ++length) {
    std::string text(length, 'v');
    EXPECT_TRUE(noControl(text)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (char bad : {'\0', '\n', '\x1f', '\x7f'}) {
        std::string marked = text;
        marked[at] = bad;
        EXPECT_FALSE(noControl(marked)) << length << " " << at << " " << int(bad);
      }
      // Bytes that are no match, around the boundaries of the tests.
      for (char fine : {' ', '\x7e', '\x80', '\xff'}) {
        std::string other = text;
        other[at] = fine;
        EXPECT_TRUE(noControl(other)) << length << " " << at << " " << int(fine);
      }
    }
  }
}

}  // namespace
}  // namespace site
