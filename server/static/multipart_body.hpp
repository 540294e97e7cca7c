#pragma once

// The multipart/byteranges body of an answer with several ranges. B is a
// 60-digit boundary, T the file's content type, CRLF the bytes 0D 0A:
//
//   --B CRLF                                  (CRLF --B CRLF for later parts)
//   Content-Range: bytes 0-0/1000 CRLF
//   Content-Type: T CRLF
//   CRLF
//   <the range's bytes>
//   ...
//   CRLF --B-- CRLF
//
// No preamble, no epilogue. The declared length and the bytes sent come from
// the same layout code, so they cannot disagree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/static/byte_ranges.hpp"

namespace site {

inline constexpr std::size_t partBoundaryLength = 60;

// A fresh boundary: 30 bytes from the kernel's random source as lower-case hex.
std::string newPartBoundary();

// Exact length of the whole body for these ranges, without reading the file.
// The ranges' lengths must add up to at most `size`.
std::int64_t multipartBodySize(std::span<const ByteRange> ranges, std::string_view type, std::int64_t size);

// Appends the delimiter and header lines that precede the bytes of one part.
void appendPartHeader(std::string& out, std::string_view boundary, bool firstPart, ByteRange range,
                      std::string_view type, std::int64_t size);
// Appends the closing delimiter.
void appendClosingDelimiter(std::string& out, std::string_view boundary);

}  // namespace site
