#pragma once

// ASCII byte vocabulary of the protocol: case, blanks and hexadecimal
// digits. Everything here ignores the process locale, and is inline because
// it runs on every request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Eight bytes at a time. Each test is non-zero when the word holds a byte
// below 0x20, or the byte `c`; it may also mark other bytes above a match,
// so only zero or non-zero counts.
constexpr std::uint64_t wordOnes = 0x0101010101010101u;
constexpr std::uint64_t wordHighs = 0x8080808080808080u;
constexpr std::uint64_t bytesBelow0x20(std::uint64_t word) { return (word - 0x20 * wordOnes) & ~word & wordHighs; }
constexpr std::uint64_t bytesEqualTo(std::uint64_t word, unsigned char c) {
  const std::uint64_t zeroWhereEqual = word ^ (c * wordOnes);
  return (zeroWhereEqual - wordOnes) & ~zeroWhereEqual & wordHighs;
}

// True when `bytesAreFine` accepts every word of `text` that `wordMayFail`
// marks (non-zero): most words pass the word test, and only the others are
// looked at byte by byte. A text under eight bytes goes to `bytesAreFine`
// whole; the last word overlaps the one before, and bytes seen twice change
// nothing.
template <typename WordTest, typename BytesCheck>
bool everyWordPasses(std::string_view text, WordTest wordMayFail, BytesCheck bytesAreFine) {
  if (text.size() < 8) return bytesAreFine(text);
  auto passes = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    return wordMayFail(word) == 0 || bytesAreFine(text.substr(at, 8));
  };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8)
    if (!passes(at)) return false;
  return at == text.size() || passes(text.size() - 8);
}

#if defined(__SSE2__)
// Sixteen bytes at a time where the processor has the instructions (SSE2,
// which every x86-64 processor has; elsewhere callers go eight at a time).
// Each gives one bit per byte of the sixteen at `at`, exactly.

// Bytes below 0x20, or 0x7f: what a field value may not hold but a tab, and
// its line end.
inline unsigned valueStopsInBlock(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Unsigned: a byte is at most 0x1f when the smaller of it and 0x1f is it.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, del)));
}

inline unsigned bytesEqualInBlock(const char* at, char c) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}
#endif

inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

}  // namespace site
