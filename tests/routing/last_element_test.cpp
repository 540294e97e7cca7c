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

// Every string of up to 19 bytes made of slashes and one other byte in a
// few patterns, so that the last slash falls at every place of a word and
// beyond it: the same as the plain definition.
TEST(LastElement, FindsTheLastSlashWhereverItFalls) {
  auto plain = [](std::string_view path) -> std::string_view {
    if (path.empty()) return ".";
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    path = path.substr(0, end + 1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  };
  for (std::size_t size = 0; size <= 19; ++size) {
    for (std::size_t slashAt = 0; slashAt <= size; ++slashAt) {
      for (std::size_t trailing = 0; trailing <= 2; ++trailing) {
        std::string path(size, '\xaf');  // 0x2f with the high bit: no slash
        if (slashAt < size) path[slashAt] = '/';
        path.append(trailing, '/');
        SCOPED_TRACE(testing::PrintToString(path));
        EXPECT_EQ(lastElement(path), plain(path));
      }
    }
  }
}

}  // namespace
}  // namespace site
