#pragma once

#include <string_view>

namespace site {

// Type of a body from its first bytes (at most 512 are looked at). Never empty.
std::string_view sniffContentType(std::string_view data);

}  // namespace site
