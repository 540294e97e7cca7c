#include "server/static/unicode_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(LowerCaseText, AsciiAndUnicodeCaseMapping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {".HTML", ".html"},
      {".tar.GZ~1", ".tar.gz~1"},
      {"\xC3\x89", "\xC3\xA9"},                   // É
      {"\xCE\xA3\xCE\x9B", "\xCF\x83\xCE\xBB"},   // ΣΛ
      {"\xE2\x84\xAA", "k"},                      // Kelvin sign: shorter after mapping
      {"A\xFF\xC3\x89", "a\xFF\xC3\xA9"},         // invalid bytes are kept
      {"\xE2\x84", "\xE2\x84"},                   // truncated sequence
      {"\xC0\xAF" "A", "\xC0\xAF" "a"},           // overlong encoding
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},         // encoded surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowerCaseText(c.in), c.out);
  }
}

}  // namespace
}  // namespace site
