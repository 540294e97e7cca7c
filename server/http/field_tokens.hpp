#pragma once

// Tokens of HTTP fields: the bytes a token (a field name, a method, a list
// element) is made of, the canonical form of a field name, and the search
// for a token in a list value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/http/ascii.hpp"

namespace site {

// tchar: the bytes of a token.
inline constexpr std::array<bool, 256> tokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

constexpr bool isTokenChar(unsigned char c) { return tokenBytes[c]; }

constexpr bool isToken(std::string_view text) {
  // No early exit: names are short, and a branch-free scan is cheaper. Four
  // bytes a turn halve what the loop itself costs beside the lookups.
  auto at = [&](std::size_t i) { return tokenBytes[static_cast<unsigned char>(text[i])]; };
  bool token = !text.empty();
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) token &= at(i) & at(i + 1) & at(i + 2) & at(i + 3);
  for (; i < text.size(); ++i) token &= at(i);
  return token;
}

// What canonicalFieldName found in a name.
enum class FieldNameForm : unsigned char {
  token,     // a token: the canonical form was written
  hasBlank,  // token bytes and blanks only: what was written is not to be used
  invalid,   // a byte no name may hold: the scan stopped there
};

namespace fieldNameDetail {

enum class NameByte : unsigned char { invalid, other, blank };

inline constexpr std::array<NameByte, 256> nameBytes = [] {
  std::array<NameByte, 256> table{};
  for (int c = 0; c < 256; ++c)
    if (tokenBytes[c]) table[c] = NameByte::other;
  table[' '] = NameByte::blank;
  return table;
}();

// High bit of every byte of `word` equal to `c`, exactly (no byte above a
// match is marked as well).
constexpr std::uint64_t exactBytesEqualTo(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (c * wordOnes);
  return ~(((x & ~wordHighs) + ~wordHighs) | x) & wordHighs;
}

// High bit of every byte of `word` (all below 0x80) in [low, high].
constexpr std::uint64_t bytesWithin(std::uint64_t word, unsigned char low, unsigned char high) {
  return (word + (0x80 - low) * wordOnes) & ~(word + (0x7f - high) * wordOnes) & wordHighs;
}

// Eight name bytes at once when each is a letter, a digit or a hyphen (the
// bytes of nearly every name that is sent): false for any other byte.
// `startsWord` is 0x80 when the byte before the word was a hyphen or the
// name starts here.
inline bool canonicalWord(const char* in, char* out, std::uint64_t startsWord) {
  std::uint64_t word;
  std::memcpy(&word, in, 8);
  if ((word & wordHighs) != 0) return false;
  const std::uint64_t letters = bytesWithin(word | (0x20 * wordOnes), 'a', 'z');
  const std::uint64_t hyphens = exactBytesEqualTo(word, '-');
  if ((letters | hyphens | bytesWithin(word, '0', '9')) != wordHighs) return false;
  const std::uint64_t upper = ((hyphens << 8) | startsWord) & letters;
  const std::uint64_t canonical = (word | (letters >> 2)) & ~(upper >> 2);
  std::memcpy(out, &canonical, 8);
  return true;
}

}  // namespace fieldNameDetail

// Writes name.size() bytes at `out`: the canonical form of a field name, the
// first letter and every letter after a hyphen in upper case, the rest in
// lower case. A request may hold blanks in a name at first; they are refused
// later with their own reason, after the checks that come first.
inline FieldNameForm canonicalFieldName(std::string_view name, char* out) {
  using namespace fieldNameDetail;
  const std::size_t size = name.size();
  const char* in = name.data();
  // A word at a time while the bytes are plain; the last word overlaps the
  // one before, which writes the same bytes again.
  std::size_t i = 0;
  if (size >= 8) {
    std::uint64_t startsWord = 0x80;
    for (; i + 8 <= size; i += 8) {
      if (!canonicalWord(in + i, out + i, startsWord)) break;
      startsWord = in[i + 7] == '-' ? 0x80 : 0;
    }
    if (i < size && i + 8 > size && canonicalWord(in + size - 8, out + size - 8, in[size - 9] == '-' ? 0x80 : 0))
      return FieldNameForm::token;
  }
  bool hasBlank = false;
  bool upper = i == 0 || in[i - 1] == '-';
  for (; i < size; ++i) {
    char c = in[i];
    switch (nameBytes[static_cast<unsigned char>(c)]) {
      case NameByte::invalid: return FieldNameForm::invalid;
      case NameByte::blank: hasBlank = true; break;
      case NameByte::other: c = upper ? upperAscii(c) : lowerAscii(c); break;
    }
    out[i] = c;
    upper = c == '-';
  }
  return hasBlank ? FieldNameForm::hasBlank : FieldNameForm::token;
}

// True when `value` holds `token` (lower-case ASCII) as a whole element of a
// list separated by commas, blanks or tabs, compared without regard to ASCII
// case.
inline bool hasToken(std::string_view value, std::string_view token) {
  auto isBoundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  if (token.empty() || token.size() > value.size()) return false;
  for (std::size_t start = 0; start + token.size() <= value.size(); ++start) {
    if (start > 0 && !isBoundary(value[start - 1])) continue;
    std::size_t end = start + token.size();
    if (end != value.size() && !isBoundary(value[end])) continue;
    bool same = true;
    for (std::size_t i = 0; i < token.size() && same; ++i) same = lowerAscii(value[start + i]) == token[i];
    if (same) return true;
  }
  return false;
}

}  // namespace site
