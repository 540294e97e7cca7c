#pragma once

// Content type of a body from its first bytes: an ordered table of
// signatures (HTML tags, magic numbers, an MP4 box check) ending in a test
// for plain text. Stateless; safe to call from any thread.

#include <span>
#include <string_view>

namespace site {

inline constexpr std::size_t sniffLengthBytes = 512;

enum class SniffKind {
  htmlTag,                // ASCII capitals in the pattern match either case; " " or ">" must follow
  prefixAfterWhiteSpace,  // exact, after leading white space
  prefix,                 // exact, from the first byte
  prefixWithWildcards,    // from the first byte; sniffWildcard matches any byte that is present
  mp4Box,                 // an "ftyp" box naming an "mp4" brand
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
