/*
 * Checks the layout of a multipart body and the size computed for it in advance. layOut builds the
 * real body with the append functions, and the tests compare it with literal text and with
 * multipartBodySize. The two must agree to the byte.
 */
#include "server/static/multipart_body.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace site {
namespace {

// The body laid out in full, with the part bytes as placeholders.
std::string layOut(const std::vector<ByteRange>& ranges, std::string_view boundary, std::string_view type,
                   std::int64_t size) {
  std::string body;
  bool first = true;
  for (const ByteRange& range : ranges) {
    // first leaves out the line break before the opening delimiter; later parts need it to end the
    // data before them.
    appendPartHeader(body, boundary, first, range, type, size);
    body.append(static_cast<std::size_t>(range.length), '.');
    first = false;
  }
  appendClosingDelimiter(body, boundary);
  return body;
}

TEST(MultipartBody, LaysOutDelimitersAndPartHeaders) {
  const std::string b(60, 'b');
  // A range holds a start and a length, but the header names the last byte: start 999 with length
  // 1 is written 999-999.
  EXPECT_EQ(layOut({{0, 1}, {999, 1}}, b, "text/plain; charset=utf-8", 1000),
            "--" + b + "\r\nContent-Range: bytes 0-0/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n." +
                "\r\n--" + b + "\r\nContent-Range: bytes 999-999/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n." +
                "\r\n--" + b + "--\r\n");
}

TEST(MultipartBody, SizeIsExactToTheByte) {
  // 139 bytes for the first part, 145 for the second and 68 for the closing delimiter make 352.
  EXPECT_EQ(multipartBodySize(std::vector<ByteRange>{{0, 1}, {999, 1}}, "text/plain; charset=utf-8", 1000), 352);

  struct Case {
    std::vector<ByteRange> ranges;
    std::string_view type;
    std::int64_t size;
  } cases[] = {
      {{{0, 10}, {20, 5}}, "", 100},
      {{{0, 1}, {9, 1}, {0, 10}}, "image/png", 10},
      {{{123456, 1000}, {0, 99999}, {999999, 1}}, "application/octet-stream", 1000000},
  };
  // multipartBodySize gets no boundary and counts on sixty characters, so the boundary used here
  // must have that length too.
  const std::string b(60, '0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(multipartBodySize(c.ranges, c.type, c.size),
              static_cast<std::int64_t>(layOut(c.ranges, b, c.type, c.size).size()));
  }
}

TEST(NewPartBoundary, SixtyFreshLowerCaseHexDigits) {
  const std::string first = newPartBoundary();
  ASSERT_EQ(first.size(), 60u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(newPartBoundary(), first);
}

}  // namespace
}  // namespace site
