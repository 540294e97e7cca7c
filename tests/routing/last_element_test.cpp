/*
 * Checks that lastElement gives the text after the last slash once trailing slashes are dropped,
 * "." for an empty path and "/" for one made of slashes alone.
 */
#include "server/routing/path_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace site {
namespace {

using namespace std::string_literals;

TEST(LastElement, TakesTheTextAfterTheLastSlashIgnoringTrailingOnes) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "."},
      {"/a/b/", "b"},
      {"/a", "a"},
      {"/", "/"},
      {"///", "/"},
      {"a", "a"},
      {"a//", "a"},
      {"/a/b\0c"s, "b\0c"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lastElement(c.input), c.expected);
  }
}

}  // namespace
}  // namespace site
