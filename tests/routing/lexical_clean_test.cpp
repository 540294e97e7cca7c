/*
 * Pins how slash-separated paths are reduced: repeated slashes and "." elements vanish, ".."
 * removes the element before it, and a relative path with nothing left becomes ".". The
 * two-argument lexicalClean is also checked for where its answer lives, in the input or in the
 * caller's storage, even when both are the same string. Random inputs are compared with
 * cleanByElements, a second statement of the rules.
 */
#include "server/routing/path_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace site {
namespace {

using namespace std::string_literals;

// At the root a ".." has nothing to remove and is dropped, so "/../a" gives "/a". In a relative
// path it has to stay, so "a/../.." gives "..".
TEST(LexicalClean, FollowsTheSlashPathRules) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./x/", "/a/b/x"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/../..", "/"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"../../x/..", "../.."},
      {"../a/../../b", "../../b"},
      {"./", "."},
      {".", "."},
      {"a/..", "."},
      {"/.../x", "/.../x"},
      {"/a/.b/..y", "/a/.b/..y"},
      {"/a\0b//c/"s, "/a\0b/c"s},  // NUL is an ordinary byte
      {"/\xff/./\x80", "/\xff/\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lexicalClean(c.input), c.expected);
  }
}

TEST(LexicalClean, ReturnsAViewOfTheInputWhenItOnlyKeepsOrDropsTheEnd) {
  // Each answer is a prefix of its input, such as "/a/b" for "/a/b/c/..", so a shorter view is
  // enough.
  for (std::string_view input : {"/", "/a/b", "/a/b/", "/a/b//", "/a/b/.", "../x", "/a/b/c/.."}) {
    SCOPED_TRACE(input);
    std::string storage;
    const std::string_view cleaned = lexicalClean(input, storage);
    EXPECT_EQ(cleaned.data(), input.data());
    EXPECT_TRUE(storage.empty());
  }
  // Here "/b" has to move one place to the left, so the input can't serve as the answer and
  // storage is filled.
  std::string storage;
  EXPECT_EQ(lexicalClean("/a//b", storage), "/a/b");
  EXPECT_EQ(storage, "/a/b");
}

TEST(LexicalClean, CleansAViewOfItsOwnStorage) {
  std::string storage = "ab/c//d";
  // The input is "/c//d" inside storage, so the bytes to read and the place to write overlap.
  EXPECT_EQ(lexicalClean(std::string_view(storage).substr(2), storage), "/c/d");
}

// An earlier result handed back with its storage: the answer must outlive
// the call also when there is nothing (or only a trailing slash) to clean.
TEST(LexicalClean, ResultOfACleanViewOfItsOwnStorageStaysValid) {
  struct Case {
    std::string_view storage;
    std::string_view expected;
  };
  // The long rows exceed the usual small-string size, so text held on the heap is covered as well
  // as text held in the string object.
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"x/y", "x/y"},
      {"/", "/"},
      {"/a/path/longer/than/any/small/string/buffer", "/a/path/longer/than/any/small/string/buffer"},
      {"/a/path/longer/than/any/small/string/buffer//", "/a/path/longer/than/any/small/string/buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    std::string storage(c.storage);
    const std::string_view cleaned = lexicalClean(storage, storage);
    EXPECT_EQ(std::string(cleaned), c.expected);
    // Nothing else outlives the call: the answer views the storage.
    EXPECT_TRUE(std::less_equal<const char*>()(storage.data(), cleaned.data()) &&
                std::less_equal<const char*>()(cleaned.data() + cleaned.size(), storage.data() + storage.size()));
  }
  // Cleaning twice with one storage, as a caller that normalises in steps does.
  std::string storage;
  // first points into storage, so the second call reads from the very string it may write to.
  std::string_view first = lexicalClean("/a//b/", storage);
  std::string_view second = lexicalClean(first, storage);
  EXPECT_EQ(std::string(second), "/a/b");
}

// The same rules stated as a stack of elements, to check the one-pass
// implementation against.
std::string cleanByElements(std::string_view path) {
  if (path.empty()) return ".";
  const bool isRooted = path.front() == '/';
  std::vector<std::string_view> elements;
  // Counts the ".." elements kept at the front of a relative path; they are the floor of the stack
  // and are not popped. For "../a/../../b" the stack is "..", then "../a", then ".." again. The
  // third ".." finds size 1 equal to the count 1, so it is pushed, and b ends up in "../../b".
  std::size_t leadingDotDots = 0;
  // With <= the empty element after a trailing slash is visited too; start then becomes size + 1
  // and the loop ends.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > leadingDotDots) {
      elements.pop_back();
    } else if (!isRooted) {
      elements.push_back(element);
      ++leadingDotDots;
    }
  }
  std::string out = isRooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

TEST(LexicalClean, GeneratedInputsStayShortIdempotentAndMatchTheElementRules) {
  std::mt19937 random(20240601);
  // With so few distinct bytes, runs of slashes and dots turn up often.
  constexpr std::string_view alphabet = "/.a%";
  std::uniform_int_distribution<std::size_t> pickLength(0, 40);
  std::uniform_int_distribution<std::size_t> pickByte(0, alphabet.size() - 1);
  for (int round = 0; round < 50000; ++round) {
    std::string input(pickLength(random), ' ');
    for (char& c : input) c = alphabet[pickByte(random)];
    SCOPED_TRACE(input);

    const std::string cleaned = lexicalClean(input);
    ASSERT_FALSE(cleaned.empty());
    // The empty input is the one that grows, from "" to ".".
    if (!input.empty()) {
      ASSERT_LE(cleaned.size(), input.size());
    }
    ASSERT_EQ(lexicalClean(cleaned), cleaned);
    ASSERT_EQ(cleaned, cleanByElements(input));
  }
}

TEST(LexicalClean, LongInputsTakeLinearWork) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/abcdef";
  for (int i = 0; i < 100000; ++i) deep += "/..";
  EXPECT_EQ(lexicalClean(deep), "/");

  std::string relative;
  for (int i = 0; i < 100000; ++i) relative += "../";
  // Nothing can be cancelled here: of 300000 bytes just the final slash goes.
  EXPECT_EQ(lexicalClean(relative).size(), 3 * 100000u - 1);
}

}  // namespace
}  // namespace site
