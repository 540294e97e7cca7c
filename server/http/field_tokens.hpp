#pragma once

// Tokens of HTTP fields: the bytes a token (a field name, a method, a list
// element) is made of, the canonical form of a field name, and the search
// for a token in a list value.

#include <array>
#include <cstddef>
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
  // No early exit: names are short, and a branch-free scan is cheaper.
  bool token = !text.empty();
  for (unsigned char c : text) token &= tokenBytes[c];
  return token;
}

// What canonicalFieldName found in a name.
enum class FieldNameForm : unsigned char {
  token,     // a token: the canonical form was written
  hasBlank,  // token bytes and blanks only: what was written is not to be used
  invalid,   // a byte no name may hold: the scan stopped there
};

// Writes name.size() bytes at `out`: the canonical form of a field name, the
// first letter and every letter after a hyphen in upper case, the rest in
// lower case. A request may hold blanks in a name at first; they are refused
// later with their own reason, after the checks that come first.
inline FieldNameForm canonicalFieldName(std::string_view name, char* out) {
  enum class NameByte : unsigned char { invalid, other, lower, upper, blank };
  static constexpr std::array<NameByte, 256> nameBytes = [] {
    std::array<NameByte, 256> table{};
    for (int c = 0; c < 256; ++c)
      if (tokenBytes[c]) table[c] = NameByte::other;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = NameByte::lower;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = NameByte::upper;
    table[' '] = NameByte::blank;
    return table;
  }();
  bool hasBlank = false;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    switch (nameBytes[static_cast<unsigned char>(c)]) {
      case NameByte::invalid: return FieldNameForm::invalid;
      case NameByte::other: break;
      case NameByte::lower: if (upper) c = static_cast<char>(c - 'a' + 'A'); break;
      case NameByte::upper: if (!upper) c = static_cast<char>(c - 'A' + 'a'); break;
      case NameByte::blank: hasBlank = true; break;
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
