#pragma once

// Unicode lower-casing and Unicode white space of UTF-8 text: what the MIME
// database readers need to treat extensions and type texts as the host's
// files write them. Invalid UTF-8 is never rejected; its bytes are kept as
// they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace site {

bool hasNonAscii(std::string_view text);

// ASCII lower-casing; a text holding any byte of 0x80 or above is instead
// lower-cased by Unicode case mapping of its UTF-8 characters (bytes that are
// not valid UTF-8 are kept as they are).
std::string lowerCaseText(std::string_view text);

// Length of the Unicode white-space character at byte i of text, or 0.
std::size_t whiteSpaceLengthAt(std::string_view text, std::size_t i);

// Without leading Unicode white space.
std::string_view skipWhiteSpace(std::string_view text);

// Without leading and trailing Unicode white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace site
