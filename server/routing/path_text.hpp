#pragma once

// The text operations on slash paths and links that routing and the file
// handler share.

#include <string>
#include <string_view>

#include "server/http/url_parts.hpp"

namespace site {

// Lexical clean-up of a slash path. Returns `path` itself when it is already
// clean, else a view of `storage`, which receives the result. `path` may be a
// view of `storage` (the result of an earlier call).
std::string_view lexicalClean(std::string_view path, std::string& storage);
std::string lexicalClean(std::string_view path);

// Last slash-separated element; a view into `path`, or "." / "/".
std::string_view lastElement(std::string_view path);

// Writes the parts back as URL text with percent-encoding. Returns a view of
// the path itself when there is nothing to add or escape, else of `storage`.
std::string_view escapeUrlPath(const UrlParts& parts, std::string& storage);
std::string escapeUrlPath(const UrlParts& parts);

}  // namespace site
