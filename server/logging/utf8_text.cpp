/*
 * Converts between UTF-8 bytes and code points, and classifies and lower-cases code points through
 * the C library. Decoding and encoding are plain arithmetic without state. The class test and the
 * case mapping share one locale handle, opened on first use and then kept, and each has its own
 * fallback when no locale could be opened.
 */
#include "server/logging/utf8_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <initializer_list>

namespace site {
namespace {

// locale_t{} when the system has no UTF-8 locale. Looked up once.
locale_t utf8Locale() {
  static const locale_t locale = [] {
    // The first name that opens wins; the handle is never freed, since later calls keep using it.
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t found = ::newlocale(LC_CTYPE_MASK, name, locale_t{})) return found;
    return locale_t{};
  }();
  return locale;
}

bool isOtherSpace(char32_t c) {
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

DecodedChar decodeUtf8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t codePoint;
  char32_t minimum;
  // C0 and C1 could only start overlong forms, and leads above F4 only values past U+10FFFF, so
  // these ranges leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // The minimum catches overlong forms the lead byte cannot reveal, such as E0 80 80, which yields
  // 0.
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate) return {0, 0};
  return {codePoint, length};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 0x03 go in the lead, the low six, 0x29, in the
    // continuation.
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

bool isGraphicCharacter(char32_t c) {
  if (locale_t locale = utf8Locale()) return ::iswgraph_l(static_cast<wint_t>(c), locale) != 0;
  if (c < 0xA0) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  // Masking the lowest bit matches the last two code points of every plane, such as U+1FFFE and
  // U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  return c <= 0x10FFFF && !isOtherSpace(c);
}

char32_t lowerCharacter(char32_t c) {
  locale_t locale = utf8Locale();
  if (locale == locale_t{}) return c;
  auto lowered = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
  // A mapping result that is no encodable character is dropped in favour of the input.
  bool valid = lowered <= 0x10FFFF && !(lowered >= 0xD800 && lowered <= 0xDFFF);
  return valid ? lowered : c;
}

}  // namespace site
