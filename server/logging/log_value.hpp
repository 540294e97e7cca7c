#pragma once

// The value rules of key=value log lines: which values go bare, how a
// quoted value escapes its characters, and how wide a message is when it
// is padded in characters rather than bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace site {

// True when every byte is an ASCII letter or digit or one of - . _ / @ ^ +;
// such a value (the empty one included) is written without quotes.
bool isBareValue(std::string_view value);

// Appends the value bare when isBareValue allows it, else in double quotes
// with escapes: \" \\ \a \b \f \n \r \t \v; \xNN for other control bytes,
// DEL and bytes outside a valid UTF-8 sequence; printable characters as
// they are; \uNNNN or \UNNNNNNNN for every other character.
void appendLogValue(std::string& out, std::string_view value);

// True for Unicode letters, marks, numbers, punctuation and symbols, and
// for the ASCII space.
bool isPrintableCharacter(char32_t character);

// Number of characters in UTF-8 text, a byte outside a valid sequence
// counting as one.
std::size_t characterCount(std::string_view text);

}  // namespace site
