/*
 * Reads and writes UTF-8 one character at a time, and builds lower-casing and white-space trimming
 * on that. The decoder reports a length of 0 for bytes that are not valid UTF-8, and its callers
 * then go forward by a single byte, so bad input neither stops a scan nor gets lost. The trimming
 * functions return views into the caller's text, which must outlive them.
 */
#include "server/static/unicode_text.hpp"

#include <wctype.h>

#include <algorithm>

#include "server/http/ascii.hpp"
#include "server/logging/utf8_locale.hpp"

namespace site {
namespace {

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(lowerAscii(static_cast<char>(c)));
  // Case mapping must not depend on the process locale, which nobody sets.
  locale_t locale = utf8Locale();
  // Without a locale, characters beyond ASCII keep their case.
  if (locale == locale_t{}) return c;
  auto lowered = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
  // appendUtf8 checks nothing, so a mapping result that UTF-8 cannot carry is dropped here in
  // favour of the original character.
  bool valid = lowered <= 0x10FFFF && !(lowered >= 0xD800 && lowered <= 0xDFFF);
  return valid ? lowered : c;
}

}  // namespace

DecodedChar decodeUtf8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t codePoint;
  char32_t minimum;
  // C0 and C1 are refused as leads because they could only spell values below 0x80 in two bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  // Since i is below the size, the subtraction cannot wrap; a sequence cut off by the end of the
  // text is invalid.
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // The minimum refuses overlong forms: E0 80 AF yields 0x2F, below 0x800.
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate) return {0, 0};
  return {codePoint, length};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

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

std::size_t whiteSpaceLengthAt(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  DecodedChar decoded = decodeUtf8(text, i);
  char32_t cp = decoded.codePoint;
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  // A failed decode has length 0 and so never counts as white space.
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
      // One byte suffices even inside a longer character: its continuation bytes cannot start a
      // valid sequence, so they count as text too and push the end past them.
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

}  // namespace site
