/*
 * Lower-cases and trims UTF-8 text in forward passes. Both trimming functions rest on the same
 * white-space test and return views into the caller's text, which must outlive them. Lower-casing
 * builds a new string.
 */
#include "server/static/unicode_text.hpp"

#include <algorithm>

#include "server/http/ascii.hpp"
#include "server/logging/utf8_text.hpp"

namespace site {
namespace {

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(lowerAscii(static_cast<char>(c)));
  return lowerCharacter(c);
}

}  // namespace

bool hasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string lowerCaseText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!hasNonAscii(text)) {
    for (char c : text) out.push_back(lowerAscii(c));
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    DecodedChar decoded = decodeUtf8(text, i);
    // A zero length marks bytes that do not decode; copying one and retrying at the next keeps the
    // loop advancing.
    if (decoded.length == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    appendUtf8(out, lowerCodePoint(decoded.codePoint));
    i += decoded.length;
  }
  return out;
}

// Reads text[i] unchecked, so i must be below text.size().
std::size_t whiteSpaceLengthAt(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  DecodedChar decoded = decodeUtf8(text, i);
  char32_t cp = decoded.codePoint;
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  // The code point counts only when decoding succeeded.
  return decoded.length != 0 && space ? decoded.length : 0;
}

std::string_view skipWhiteSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (std::size_t n = whiteSpaceLengthAt(text, i)) i += n;
    else break;
  return text.substr(i);
}

std::string_view trimWhiteSpace(std::string_view text) {
  text = skipWhiteSpace(text);
  // Scan forwards to find where the trailing white space begins; UTF-8 cannot
  // be decoded backwards reliably when it may be invalid.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = whiteSpaceLengthAt(text, i);
    if (n == 0) {
      ++i;
      // Moves past each byte that starts no white space, so inner spaces stay: "a b  " sets end to
      // 1, then 3, giving "a b". Text of white space alone leaves it 0.
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

}  // namespace site
