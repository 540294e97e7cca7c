#pragma once

#include <string_view>

#include "server/http/url_parts.hpp"

namespace site {

// Splits a request-line target. Returns false when the target is rejected;
// `parts` is then unusable. `target` must not view a string of `parts`.
[[nodiscard]] bool parseRequestTarget(std::string_view target, UrlParts& parts);

// Reads a CONNECT target that does not begin with "/" as a bare authority:
// host set, path empty.
[[nodiscard]] bool parseAuthorityTarget(std::string_view target, UrlParts& parts);

}  // namespace site
