#pragma once

// UTF-8 characters: decoding, encoding and the C library's character classes
// and case mapping in a UTF-8 locale, whatever the process locale (which
// nobody sets) is. The log line's escapes and the MIME database readers of
// the static files both read text this way.

#include <cstddef>
#include <string>
#include <string_view>

namespace site {

struct DecodedChar {
  char32_t codePoint;
  std::size_t length;  // 0 when the bytes at the position are not valid UTF-8
};

// The character starting at byte i of text (i < text.size()). Strict UTF-8:
// no overlong forms, no surrogates, nothing above U+10FFFF.
DecodedChar decodeUtf8(std::string_view text, std::size_t i);

void appendUtf8(std::string& out, char32_t c);

// The C library's graphic class (iswgraph). Without a UTF-8 locale on the
// system, every character past the C1 controls counts as graphic except the
// spaces and the invalid or non-character code points.
bool isGraphicCharacter(char32_t c);

// The C library's lower-case mapping (towlower); the character itself
// without a UTF-8 locale on the system.
char32_t lowerCharacter(char32_t c);

}  // namespace site
