/*
 * Checks how a value is written into a log line, bare or quoted with escapes, and how its
 * characters are counted. A table covers chosen strings, and a loop runs through all 256 single
 * bytes. Both go through logValue, which collects the appended output in a fresh string.
 */
#include "server/logging/log_value.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace site {
namespace {

std::string logValue(std::string_view value) {
  std::string out;
  appendLogValue(out, value);
  return out;
}

struct ValueCase {
  const char* name;
  // The view carries its length, which lets the control-byte row include a zero byte; that row
  // gives the length 5 explicitly because the count would otherwise stop at the zero.
  std::string_view input;
  std::string_view expected;
};

const ValueCase valueCases[] = {
    {"empty value is bare", "", ""},
    {"bare characters", "az-AZ_09./@^+", "az-AZ_09./@^+"},
    {"space forces quotes", "a b", R"("a b")"},
    {"colon forces quotes", "12:00", R"("12:00")"},
    {"equals sign forces quotes", "a=b", R"("a=b")"},
    {"double quote", R"(say "hi")", R"("say \"hi\"")"},
    {"backslash", R"(C:\dir)", R"("C:\\dir")"},
    {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other control bytes", std::string_view("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
    {"lone invalid byte", "a\xff", R"("a\xff")"},
    {"continuation without lead", "\x80", R"("\x80")"},
    {"truncated sequence", "a\xe2\x82", R"("a\xe2\x82")"},
    {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"non-ASCII letter kept but quoted", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"CJK letters kept", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
    {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
    {"emoji symbol kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"encoded replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"C1 control", "\xc2\x80", R"("\u0080")"},
    {"no-break space", "\xc2\xa0", R"("\u00a0")"},
    {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
    {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
    {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
    {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
    {"private use", "\xee\x80\x80", R"("\ue000")"},
    {"unassigned", "\xcd\xb8", R"("\u0378")"},
    {"non-character", "\xef\xbf\xbe", R"("\ufffe")"},
    {"astral format character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"astral private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
};

TEST(LogValue, QuotesAndEscapesByTheTable) {
  for (const ValueCase& c : valueCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, logValue(c.input));
  }
}

// Every single byte: bare exactly for the bare set, and the output is plain
// printable ASCII whatever the byte.
TEST(LogValue, EverySingleByteGivesPrintableAscii) {
  const std::string_view bare = "-._/@^+";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char byte = static_cast<char>(b);
    std::string out = logValue(std::string_view(&byte, 1));
    // The range check comes first so that isalnum, whose answer depends on the locale, has no say
    // over bytes from 0x80 up.
    bool expectBare = (b < 0x80 && std::isalnum(b) != 0) || bare.find(byte) != std::string_view::npos;
    // Quoted output has at least three characters, two quotes and the content, so a size of 1
    // means bare.
    EXPECT_EQ(expectBare, out.size() == 1);
    for (char c : out) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
  }
}

// A valid sequence counts once whatever its length, so seven bytes holding two characters give 2.
// A truncated sequence counts byte by byte: "a" plus two stray bytes gives 3.
TEST(LogValue, CharacterCountCountsInvalidBytesOneEach) {
  struct {
    std::string_view text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9", 4},
      {"\xe6\x97\xa5\xf0\x9f\x98\x80", 2},
      {"\xff\xfe", 2},
      {"a\xe2\x82", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(c.count, characterCount(c.text));
  }
}

}  // namespace
}  // namespace site
