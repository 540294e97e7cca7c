// The Range field, and the multipart layout of the ranges it asks for.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "server/static/byte_ranges.hpp"
#include "server/static/multipart_body.hpp"

namespace {

using namespace site;

// A choice below 200 picks from the table by remainder; higher ones take the raw bits with the
// sign bit cleared, so the size is never negative. With 11 sizes, choice 13 gives index 2 and a
// size of 2 bytes.
std::int64_t fileSize(std::uint8_t choice, std::uint64_t raw) {
  static constexpr std::int64_t sizes[] = {0, 1, 2, 10, 100, 1000, 4096, 1 << 20, std::int64_t{1} << 31, std::int64_t{1} << 62,
                                           std::numeric_limits<std::int64_t>::max()};
  if (choice < 200) return sizes[choice % std::size(sizes)];
  return static_cast<std::int64_t>(raw & 0x7FFFFFFFFFFFFFFFULL);
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  site::fuzz::InputReader reader(site::fuzz::asText(data, size));
  const std::int64_t total = fileSize(reader.byte(), reader.bytes(8));
  const std::uint8_t typeChoice = reader.byte();
  std::string_view value = reader.rest();

  auto parsed = parseByteRanges(value, total);
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == RangeError::malformed || parsed.error() == RangeError::noOverlap);
    FUZZ_CHECK(!rangeErrorMessage(parsed.error()).empty());
    return 0;
  }
  const std::vector<ByteRange>& ranges = *parsed;

  std::int64_t sum = 0;
  bool sumFits = true;
  // For an empty file this loop passes only on an empty list, as no start lies in 0 <= start < 0.
  for (const ByteRange& range : ranges) {
    // Every range is satisfiable within the file.
    FUZZ_CHECK(range.start >= 0 && range.start < total);
    // The bound subtracts because adding start and length could overflow for a total near the
    // largest int64. The check above has already put start below total, so the difference is at
    // least 1.
    FUZZ_CHECK(range.length >= 1 && range.length <= total - range.start);

    // Content-Range names the inclusive bounds.
    const std::string text = formatContentRange(range, total);
    FUZZ_CHECK(text == "bytes " + decimal(range.start) + "-" + decimal(range.start + range.length - 1) + "/" +
                           decimal(total));
    char out[contentRangeCapacity];
    // The overload that fills a caller's buffer must agree with the string one; the returned
    // length, not a terminator, bounds the text.
    std::size_t length = formatContentRange(range, total, out);
    FUZZ_CHECK(length <= contentRangeCapacity && std::string_view(out, length) == text);

    // Comparing with the room left keeps sum at or below total without overflow. Overlapping
    // ranges can exceed it: two of 6 bytes in a file of 10 leave 4 after the first, so the flag
    // drops and the layout check is skipped.
    if (range.length > total - sum) sumFits = false;
    else sum += range.length;
  }

  // The length a multipart body announces is the length its layout writes.
  // Files beyond 2^62 bytes do not exist; there the layout's sum would not fit.
  if (ranges.size() >= 2 && sumFits && total <= (std::int64_t{1} << 62)) {
    static constexpr std::string_view types[] = {"text/plain; charset=utf-8", "application/octet-stream", "",
                                                 "image/png"};
    std::string_view type = types[typeChoice % std::size(types)];
    const std::string boundary = newPartBoundary();
    FUZZ_CHECK(boundary.size() == partBoundaryLength);
    FUZZ_CHECK(boundary.find_first_not_of("0123456789abcdef") == std::string::npos);

    std::int64_t produced = 0;
    std::string layout;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // Cleared for each part, so the checks below see one header alone. The file's bytes are not
      // laid out, just counted through the range length.
      layout.clear();
      appendPartHeader(layout, boundary, i == 0, ranges[i], type, total);
      FUZZ_CHECK(layout.starts_with(i == 0 ? "--" : "\r\n--"));
      FUZZ_CHECK(layout.find("Content-Range: " + formatContentRange(ranges[i], total) + "\r\n") != std::string::npos);
      FUZZ_CHECK(layout.ends_with("\r\n\r\n"));
      produced += static_cast<std::int64_t>(layout.size()) + ranges[i].length;
    }
    layout.clear();
    appendClosingDelimiter(layout, boundary);
    FUZZ_CHECK(layout == "\r\n--" + boundary + "--\r\n");
    produced += static_cast<std::int64_t>(layout.size());
    FUZZ_CHECK(multipartBodySize(ranges, type, total) == produced);
  }
  return 0;
}
