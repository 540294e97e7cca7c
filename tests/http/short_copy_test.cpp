#include "server/http/short_copy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace site {
namespace {

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Every size around the block boundaries, into a buffer with guard bytes.
TEST(CopyShort, CopiesExactlyTheBytesAsked) {
  for (std::size_t size = 0; size <= 70; ++size) {
    SCOPED_TRACE(size);
    const std::string source = pattern(size);
    std::string out(size + 2, '#');
    copyShort(out.data() + 1, source.data(), size);
    EXPECT_EQ(out, "#" + source + "#");
  }
}

// Overlapping in either direction, as when a field is set from its own value.
TEST(CopyShort, OverlappingRangesCopyAsIfThroughABuffer) {
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::size_t shift : {0, 1, 3, 8, 17}) {
      SCOPED_TRACE(testing::Message() << size << " shifted by " << shift);
      std::string forward = pattern(size + shift), backward = forward;
      const std::string expectForward = forward.substr(0, shift) + forward.substr(0, size);
      const std::string expectBackward = forward.substr(shift, size) + forward.substr(size);
      copyShort(forward.data() + shift, forward.data(), size);
      copyShort(backward.data(), backward.data() + shift, size);
      EXPECT_EQ(forward, expectForward);
      EXPECT_EQ(backward, expectBackward);
    }
  }
}

}  // namespace
}  // namespace site
