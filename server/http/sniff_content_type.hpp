#pragma once

// Content type of a body from its first bytes: an ordered table of
// signatures (HTML tags, magic numbers, an MP4 box check) ending in a test
// for plain text. Stateless; safe to call from any thread.

#include <span>
#include <string_view>

namespace site {

inline constexpr std::size_t sniffLengthBytes = 512;

// White space is 0x09, 0x0A, 0x0C, 0x0D and 0x20; binary data bytes are
// 0x00-0x08, 0x0B, 0x0E-0x1A and 0x1C-0x1F.
enum class SniffKind {
  htmlTag,                // after leading white space; ASCII capitals in the pattern match either
                          // case; " " or ">" must follow
  prefixAfterWhiteSpace,  // exact, after leading white space
  prefix,                 // exact, from the first byte
  prefixWithWildcards,    // from the first byte; sniffWildcard matches any byte that is present
  mp4Box,                 // at least 12 bytes; a big-endian box size (a multiple of 4, within the
                          // data), "ftyp", and "mp4" at offset 8 or 16, 20, ... below the box size
  text,                   // no binary data byte after leading white space
};

// In prefixWithWildcards patterns this byte stands for "any byte"; none of
// those patterns needs it as a literal.
inline constexpr char sniffWildcard = '?';

struct SniffRule {
  SniffKind kind;
  std::string_view pattern;
  std::string_view type;
};

// The signature rows in the order they are tried.
std::span<const SniffRule> sniffRules();

// Type of a body from its first bytes (at most 512 are looked at). Never
// empty; "application/octet-stream" when nothing matches.
std::string_view sniffContentType(std::string_view data);

}  // namespace site
