#pragma once

// The "Range" request field in bytes units, and the Content-Range text of an
// answer. A range is stored half-open as (start, length); the wire form is
// inclusive ("bytes 0-99/1000").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace site {

// One satisfiable range: 0 <= start < size, 1 <= length, start + length <= size.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  malformed,  // "invalid range"
  noOverlap,  // "invalid range: failed to overlap"
};

std::string_view rangeErrorMessage(RangeError error);

// Ranges in the order the value lists them (neither sorted nor merged). An
// empty value, or "bytes=" with no elements, gives an empty list. Work is
// linear in the length of the value.
std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view value, std::int64_t size);

// Longest text formatContentRange can produce: "bytes " and three 64-bit numbers.
inline constexpr std::size_t contentRangeCapacity = 6 + 3 * 20 + 2;

// "bytes <first>-<last>/<size>" into `out` (at least contentRangeCapacity
// bytes); returns the length written.
std::size_t formatContentRange(ByteRange range, std::int64_t size, char* out);
std::string formatContentRange(ByteRange range, std::int64_t size);

}  // namespace site
