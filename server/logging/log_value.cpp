/*
 * Writes a log value as it stands or in double quotes with escapes. appendLogValue asks
 * isBareValue first; otherwise it walks the text with decodeCharacter and picks a form for each
 * character found. Whether a character may appear unescaped depends on the C library's UTF-8
 * locale, or on built-in ranges when there is none, less a table of exceptions. characterCount
 * steps with the same decoder, so padding and escaping agree on what one character is.
 */
#include "server/logging/log_value.hpp"

#include <algorithm>
#include <array>

#include <locale.h>
#include <wctype.h>

#include "server/logging/utf8_locale.hpp"

namespace site {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// width is at least 1 even for an invalid byte, so a loop that advances by it always ends.
struct Decoded {
  char32_t character;
  std::size_t width;
  bool valid;
};

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// An invalid sequence yields its first byte alone, so decoding resumes at
// the next byte.
Decoded decodeCharacter(std::string_view text, std::size_t at) {
  // No bounds check here: the caller guarantees at < text.size(), and each branch below compares
  // left before reading further bytes.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t left = text.size() - at;
  Decoded invalid{lead, 1, false};
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
  // Example: 0xC3 0xA9 gives 0x03 << 6 | 0x29 = U+00E9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (left < 2 || !isContinuation(byte(1))) return invalid;
    return {static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return invalid;
    unsigned char second = byte(1);
    // After 0xE0, a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes; after 0xED, one above 0x9F would encode a surrogate.
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (second < low || second > high || !isContinuation(byte(2))) return invalid;
    return {static_cast<char32_t>((lead & 0x0F) << 12 | (second & 0x3F) << 6 | (byte(2) & 0x3F)), 3,
            true};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return invalid;
    unsigned char second = byte(1);
    // After 0xF0, a second byte below 0x90 would stay under U+10000; after 0xF4, one above 0x8F
    // would pass U+10FFFF.
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high || !isContinuation(byte(2)) || !isContinuation(byte(3))) {
      return invalid;
    }
    return {static_cast<char32_t>((lead & 0x07) << 18 | (second & 0x3F) << 12 |
                                  (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
            4, true};
  }
  // Left over are stray continuation bytes, 0xC0, 0xC1 and leads from 0xF5 up.
  return invalid;
}

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters the C library's UTF-8 locale calls graphic although they are
// no letter, mark, number, punctuation or symbol: no-break spaces (Zs),
// format characters (Cf) and private use (Co). Unicode 14 as in glibc 2.36.
constexpr CodeRange graphicButNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x2007, 0x2007},   {0x200B, 0x200F},   {0x202A, 0x202F},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x13438},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

// Spaces other than U+0020 that are not in the table above; only needed
// when the UTF-8 locale is missing and the fallback rule applies.
constexpr CodeRange otherSpaces[] = {
    {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// The ranges must be sorted and must not overlap. upper_bound finds the first range that starts
// after the character, so only the one before it can hold it: for U+200C that is 0x200B to 0x200F.
// A result equal to ranges means the character lies before them all.
template <std::size_t N>
bool inRanges(const CodeRange (&ranges)[N], char32_t character) {
  const CodeRange* end = ranges + N;
  const CodeRange* found = std::upper_bound(
      ranges, end, character, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return found != ranges && character <= (found - 1)->last;
}

bool isGraphic(char32_t character) {
  if (locale_t locale = utf8Locale()) {
    return ::iswgraph_l(static_cast<wint_t>(character), locale) != 0;
  }
  // Without a UTF-8 locale every character past the C1 controls counts as
  // graphic, except the spaces and the invalid or non-character code points.
  if (character < 0xA0) return false;
  if (character >= 0xD800 && character <= 0xDFFF) return false;
  // The mask ignores the lowest bit and everything above 16 bits, so one test catches U+FFFE and
  // U+FFFF as well as U+1FFFE and U+1FFFF.
  if ((character & 0xFFFE) == 0xFFFE || (character >= 0xFDD0 && character <= 0xFDEF)) return false;
  return character <= 0x10FFFF && !inRanges(otherSpaces, character);
}

void appendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  // Highest digit first, leading zeros kept: with 4 digits shift runs 12, 8, 4, 0, and 0xA0 comes
  // out as 00a0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// Bytes from 0x80 up stay false, so a value with any non-ASCII character is quoted.
constexpr std::array<bool, 256> bareBytes = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (std::size_t c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (std::size_t c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("-._/@^+")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Escape letter of the C-style escapes, or 0.
char shortEscape(unsigned char byte) {
  switch (byte) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

}  // namespace

bool isBareValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return bareBytes[static_cast<unsigned char>(c)]; });
}

bool isPrintableCharacter(char32_t character) {
  // ASCII is settled without the locale; the space passes here although it is not a graphic
  // character.
  if (character < 0x80) return character >= 0x20 && character < 0x7F;
  return isGraphic(character) && !inRanges(graphicButNotPrintable, character);
}

void appendLogValue(std::string& out, std::string_view value) {
  if (isBareValue(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  std::size_t at = 0;
  while (at < value.size()) {
    Decoded decoded = decodeCharacter(value, at);
    unsigned char byte = static_cast<unsigned char>(value[at]);
    if (!decoded.valid) {
      // Validity has to be tested first: an invalid byte carries its own value as character, so a
      // lone 0xE9 would otherwise pass for U+00E9 and be copied raw.
      appendHex(out, 'x', byte, 2);
    } else if (char letter = decoded.width == 1 ? shortEscape(byte) : 0) {
      // Taken before the printable test, which would let a quote or backslash through and end or
      // garble the quoted value.
      out.push_back('\\');
      out.push_back(letter);
    } else if (decoded.character < 0x20 || decoded.character == 0x7F) {
      appendHex(out, 'x', byte, 2);
    } else if (isPrintableCharacter(decoded.character)) {
      out.append(value.substr(at, decoded.width));
    } else if (decoded.character < 0x10000) {
      appendHex(out, 'u', decoded.character, 4);
    } else {
      appendHex(out, 'U', decoded.character, 8);
    }
    at += decoded.width;
  }
  out.push_back('"');
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  // The bytes 0x61 0xC3 0xA9 0xFF count as 3: one ASCII letter, one two-byte character and one
  // invalid byte.
  for (std::size_t at = 0; at < text.size(); at += decodeCharacter(text, at).width) ++count;
  return count;
}

}  // namespace site
