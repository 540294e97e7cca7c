/*
 * Turns a Range value into byte ranges and writes the Content-Range text of a range. Parsing walks
 * the comma-separated elements once and clamps what it keeps to `size`. A malformed element fails
 * the whole value at once, while one with no byte inside the content is only remembered, and
 * becomes an error if no range was found. Formatting goes the other way, from start and length
 * back to an inclusive last byte.
 */
#include "server/static/byte_ranges.hpp"

#include <charconv>
#include <optional>

#include "server/static/entity_tag.hpp"
#include "server/http/ascii.hpp"

namespace site {
namespace {

// A signed 64-bit decimal: one optional "+" or "-", then digits only. Values
// that do not fit are rejected, not clamped.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars would take a second sign.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Both checks are needed: `ec` reports missing digits or overflow, `ptr` reveals trailing text
  // such as "12x".
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string_view rangeErrorMessage(RangeError error) {
  switch (error) {
    case RangeError::malformed:
      return "invalid range";
    case RangeError::noOverlap:
      return "invalid range: failed to overlap";
  }
  __builtin_unreachable();
}

std::expected<std::vector<ByteRange>, RangeError> parseByteRanges(std::string_view value, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (value.empty()) return ranges;
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit)) return std::unexpected(RangeError::malformed);
  value.remove_prefix(unit.size());

  bool sawNoOverlap = false;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view element = trimBlanksAndLineEnds(value.substr(0, comma));
    const bool last = comma == std::string_view::npos;
    if (!last) value.remove_prefix(comma + 1);

    // Empty elements are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!element.empty()) {
      const std::size_t dash = element.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::malformed);
      const std::string_view first = trimBlanksAndLineEnds(element.substr(0, dash));
      const std::string_view second = trimBlanksAndLineEnds(element.substr(dash + 1));

      if (first.empty()) {
        // Suffix range: the last n bytes.
        if (second.empty() || second.starts_with('-')) return std::unexpected(RangeError::malformed);
        auto n = parseDecimal(second);
        if (!n || *n < 0) return std::unexpected(RangeError::malformed);
        // With size 1000, "-200" gives start 800 and length 200, and "-5000" the whole content;
        // "-0" or an empty content leaves no byte to send.
        const std::int64_t length = std::min(*n, size);
        if (length == 0)
          sawNoOverlap = true;
        else
          ranges.push_back({.start = size - length, .length = length});
      } else {
        auto start = parseDecimal(first);
        if (!start || *start < 0) return std::unexpected(RangeError::malformed);
        // Holds for every start when `size` is 0, as no byte exists then.
        if (*start >= size) {
          sawNoOverlap = true;
        } else if (second.empty()) {
          ranges.push_back({.start = *start, .length = size - *start});
        } else {
          auto end = parseDecimal(second);
          if (!end || *end < *start) return std::unexpected(RangeError::malformed);
          // An end past the content is cut to the last byte: with size 1000, "900-2000" gives
          // start 900 and length 100.
          const std::int64_t lastByte = std::min(*end, size - 1);
          ranges.push_back({.start = *start, .length = lastByte - *start + 1});
        }
      }
    }
    if (last) break;
  }

  if (sawNoOverlap && ranges.empty()) return std::unexpected(RangeError::noOverlap);
  return ranges;
}

std::size_t formatContentRange(ByteRange range, std::int64_t size, char* out) {
  char* const begin = out;
  char* const limit = out + contentRangeCapacity;
  constexpr std::string_view prefix = "bytes ";
  out += prefix.copy(out, prefix.size());
  out = std::to_chars(out, limit, range.start).ptr;
  *out++ = '-';
  // Start 900 and length 100 of 1000 come out as "bytes 900-999/1000".
  out = std::to_chars(out, limit, range.start + range.length - 1).ptr;
  *out++ = '/';
  out = std::to_chars(out, limit, size).ptr;
  // No terminating null is written, so the caller must go by this length.
  return static_cast<std::size_t>(out - begin);
}

std::string formatContentRange(ByteRange range, std::int64_t size) {
  char text[contentRangeCapacity];
  return std::string(text, formatContentRange(range, size, text));
}

}  // namespace site
