/*
 * Turns a value into the text of a log field. The whole value is first tested against a byte
 * table: one that passes is copied unchanged, any other is quoted and walked one decoded UTF-8
 * character at a time, each going out raw or as an escape. The printable test takes the graphic
 * class from the UTF-8 helpers and subtracts a table of ranges. The tables are compile-time
 * constants, so calls share no changing state here.
 */
#include "server/logging/log_value.hpp"

#include <algorithm>
#include <array>

#include "server/logging/utf8_text.hpp"

namespace site {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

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

template <std::size_t N>
bool inRanges(const CodeRange (&ranges)[N], char32_t character) {
  const CodeRange* end = ranges + N;
  // Finds the first range that starts after the character, so only the range before it can hold
  // the character. This needs the table sorted and without overlaps: U+200C stops at 0x202A and is
  // checked against 0x200B to 0x200F.
  const CodeRange* found = std::upper_bound(
      ranges, end, character, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return found != ranges && character <= (found - 1)->last;
}

void appendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  // The highest nibble goes first and leading zeros stay, so value 0x1B with 2 digits gives 1b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// Entries from 0x80 up stay false, so a value with any non-ASCII byte is quoted.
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
  // ASCII is settled here because the graphic class leaves out the space, which has to count as
  // printable.
  if (character < 0x80) return character >= 0x20 && character < 0x7F;
  return isGraphicCharacter(character) && !inRanges(graphicButNotPrintable, character);
}

void appendLogValue(std::string& out, std::string_view value) {
  if (isBareValue(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  std::size_t at = 0;
  while (at < value.size()) {
    DecodedChar decoded = decodeUtf8(value, at);
    unsigned char byte = static_cast<unsigned char>(value[at]);
    // Only the one bad byte is escaped and decoding resumes at the next: C3 28 becomes \xc3
    // followed by a plain parenthesis.
    if (decoded.length == 0) {
      appendHex(out, 'x', byte, 2);
      ++at;
      continue;
    }
    // Has to come before the tests below, which would write a line feed as \x0a and let a quote
    // through unescaped.
    if (char letter = decoded.length == 1 ? shortEscape(byte) : 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (decoded.codePoint < 0x20 || decoded.codePoint == 0x7F) {
      appendHex(out, 'x', byte, 2);
    } else if (isPrintableCharacter(decoded.codePoint)) {
      out.append(value.substr(at, decoded.length));
    } else if (decoded.codePoint < 0x10000) {
      appendHex(out, 'u', decoded.codePoint, 4);
    } else {
      appendHex(out, 'U', decoded.codePoint, 8);
    }
    at += decoded.length;
  }
  out.push_back('"');
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  // An invalid byte decodes to length 0; the minimum step of 1 keeps the loop moving.
  for (std::size_t at = 0; at < text.size(); at += std::max<std::size_t>(decodeUtf8(text, at).length, 1)) ++count;
  return count;
}

}  // namespace site
