#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace site {

// IMF-fixdate in GMT, whole seconds: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::chrono::sys_seconds time);
// Writes exactly 29 bytes into `out`.
void formatHttpDate(std::chrono::sys_seconds time, char* out);

// Reads the three HTTP-date forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace site
