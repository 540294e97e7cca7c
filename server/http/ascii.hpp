#pragma once

// ASCII byte vocabulary of the protocol: case, blanks and hexadecimal
// digits. Everything here ignores the process locale, and is inline because
// it runs on every request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace site {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline void lowerAsciiInPlace(std::string& text) {
  for (char& c : text) c = lowerAscii(c);
}

inline std::string lowerAsciiCopy(std::string_view text) {
  std::string out(text);
  lowerAsciiInPlace(out);
  return out;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// SP and HTAB, the blanks of field values.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Blanks, CR and LF: what a field value is trimmed of where a stray line end
// must not count.
constexpr bool isBlankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

constexpr std::string_view trimBlanksAndLineEnds(std::string_view text) {
  while (!text.empty() && isBlankOrLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlankOrLineEnd(text.back())) text.remove_suffix(1);
  return text;
}

// Value of a hexadecimal digit of either case, or -1.
inline constexpr std::array<std::int8_t, 256> hexDigitValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (std::size_t i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();

inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

}  // namespace site
