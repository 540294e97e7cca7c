#pragma once

// The media-type syntax of RFC 2045 and RFC 2231: parsing a type text with
// its parameters, and writing a parameter back in the form its value needs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace site {

struct MediaType {
  std::string type;  // lower-cased "major" or "major/minor"
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower-cased
};

// The type before the first ";" (white space around it dropped), then
// name=value parameters, each after a ";"; a trailing ";" is allowed. Values
// are tokens or quoted strings. Nothing when the text does not parse or names
// a parameter twice.
std::optional<MediaType> parseMediaType(std::string_view text);

// Appends "; name=value", the value as a token when it is one, else as a
// quoted string, else (bytes a quoted string cannot carry) percent-encoded
// in the RFC 2231 form "name*=utf-8''...".
void appendMediaTypeParameter(std::string& out, std::string_view name, std::string_view value);

}  // namespace site
