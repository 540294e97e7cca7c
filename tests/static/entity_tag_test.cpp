/*
 * Tests a scanner that takes one entity tag from the front of a text and returns it with the
 * remaining text, so that a caller can walk a list. It also tests the two comparisons: strong,
 * which refuses weak tags, and weak, which ignores the W/ prefix.
 */
#include "server/static/entity_tag.hpp"

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(ScanEntityTag, FindsTheTagAtTheFront) {
  struct Case {
    std::string_view text;
    std::string_view tag;
    std::string_view rest;
  } cases[] = {
      {R"("abc")", R"("abc")", ""},
      {R"(W/"abc")", R"(W/"abc")", ""},
      {" \t\r\n\"abc\" \n", R"("abc")", ""},
      {R"("")", R"("")", ""},
      {R"("a", "b")", R"("a")", R"(, "b")"},
      {R"("a"junk)", R"("a")", "junk"},
      {"\"\x21\x23\x7e\x80\xff\"", "\"\x21\x23\x7e\x80\xff\"", ""},
  };
  // White space at both ends is dropped, but the comma stays at the front of rest for the caller
  // to handle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto scan = scanEntityTag(c.text);
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->tag, c.tag);
    EXPECT_EQ(scan->rest, c.rest);
  }
}

TEST(ScanEntityTag, FindsNoTagInMalformedText) {
  // Space, tab, NUL and 0x7F are not allowed between the quotes, and the weak prefix must be a
  // capital W.
  const std::string_view cases[] = {
      "",     "abc",      R"(")",      R"(W/")",   R"(w/"a")", R"("abc)", R"("a b")",
      "\"a\tb\"", "\"a\x7f\"", std::string_view("\"a\0\"", 4), R"(W/)", "*",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(scanEntityTag(text).has_value());
  }
}

TEST(EntityTagMatch, StrongNeedsEqualStrongTagsWeakIgnoresThePrefix) {
  EXPECT_TRUE(matchesStrongly(R"("a")", R"("a")"));
  // A weak tag does not match strongly even against itself.
  EXPECT_FALSE(matchesStrongly(R"(W/"a")", R"(W/"a")"));
  EXPECT_FALSE(matchesStrongly(R"("a")", ""));
  EXPECT_TRUE(matchesWeakly(R"(W/"a")", R"("a")"));
  EXPECT_TRUE(matchesWeakly(R"("a")", R"(W/"a")"));
  EXPECT_FALSE(matchesWeakly(R"("a")", R"("b")"));
  EXPECT_FALSE(matchesWeakly(R"("a")", ""));
}

}  // namespace
}  // namespace site
