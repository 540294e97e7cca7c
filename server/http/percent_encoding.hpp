#pragma once

// Byte classes and percent-encoding in the modes that request targets and
// links use, shared by target parsing and URL writing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/ascii.hpp"

namespace site {

enum class UrlMode : unsigned char {
  path,
  host,
  zone,      // the part of a bracketed host from "%25" on; escapes like host
  userInfo,
};

// One bit per column of the URL byte-class table.
enum UrlByteClass : std::uint8_t {
  pathLiteral = 1,
  hostLiteral = 2,
  userInfoLiteral = 4,
  rawPathAllowed = 8,  // may appear in a rawPath that is reused as written
};

struct UrlByteClassRow {
  std::string_view bytes;
  std::uint8_t classes;
};

// Every byte not listed is escaped in every mode and not allowed in a
// reusable rawPath: space # \ ^ ` { | } ?, control bytes, bytes 0x80-0xFF.
inline constexpr UrlByteClassRow urlByteClassRows[] = {
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     pathLiteral | hostLiteral | userInfoLiteral | rawPathAllowed},
    {"-._~", pathLiteral | hostLiteral | userInfoLiteral | rawPathAllowed},
    {"$&+,;=", pathLiteral | hostLiteral | userInfoLiteral | rawPathAllowed},
    {":", pathLiteral | hostLiteral | rawPathAllowed},
    {"/@", pathLiteral | rawPathAllowed},
    {"!'()*", hostLiteral | rawPathAllowed},
    {"[]", hostLiteral | rawPathAllowed},
    {"%", rawPathAllowed},
    {"\"<>", hostLiteral},
};

inline constexpr std::array<std::uint8_t, 256> urlByteClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (const UrlByteClassRow& row : urlByteClassRows)
    for (char c : row.bytes) table[static_cast<unsigned char>(c)] |= row.classes;
  return table;
}();

constexpr std::uint8_t literalClassOf(UrlMode mode) {
  switch (mode) {
    case UrlMode::path: return pathLiteral;
    case UrlMode::host:
    case UrlMode::zone: return hostLiteral;
    case UrlMode::userInfo: return userInfoLiteral;
  }
  __builtin_unreachable();
}

constexpr bool isLiteral(unsigned char c, UrlMode mode) {
  return (urlByteClasses[c] & literalClassOf(mode)) != 0;
}

// Length of `text` once escaped in `mode`.
std::size_t escapedSize(std::string_view text, UrlMode mode);

// Writes `text` escaped in `mode` at `out`; returns the end of what it wrote
// (escapedSize bytes).
char* writeEscaped(std::string_view text, UrlMode mode, char* out);

// Appends `text` escaped in `mode`.
void appendEscaped(std::string_view text, UrlMode mode, std::string& out);

bool needsEscaping(std::string_view text, UrlMode mode);

// Appends the percent-decoding of `text` in `mode`; false when the mode
// rejects the text (`out` then holds a partial result).
[[nodiscard]] bool appendDecoded(std::string_view text, UrlMode mode, std::string& out);

// True when `encoded` decodes in path mode without error to exactly
// `decoded`; allocates nothing.
bool decodesTo(std::string_view encoded, std::string_view decoded);

// True when `encoded` is exactly the path-mode escaping of what it decodes
// to: literals only where path mode keeps them, escapes only where it
// writes them, in upper-case digits.
bool isCanonicalPathEscaping(std::string_view encoded);

// True when every byte of `text` may stand in a reusable rawPath.
bool isReusableRawPathText(std::string_view text);

}  // namespace site
