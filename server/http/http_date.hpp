#pragma once

// HTTP-date: written as IMF-fixdate in GMT, read in the three forms that
// HTTP/1.1 recipients must accept. Plain calendar arithmetic throughout, so
// neither the process locale nor its time zone plays any part.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace site {

inline constexpr std::size_t httpDateLength = 29;

// IMF-fixdate in GMT, whole seconds: "Sun, 06 Nov 1994 08:49:37 GMT". Times
// before year 0 or after year 9999 are clamped to those years' ends so the text
// always has its fixed width.
std::string formatHttpDate(std::chrono::sys_seconds time);
// Writes exactly `httpDateLength` bytes into `out`; allocates nothing.
void formatHttpDate(std::chrono::sys_seconds time, char* out);

// Reads the three HTTP-date forms, tried in this order:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"  (69-99 -> 19xx, 00-68 -> 20xx)
//   asctime      "Sun Nov  6 08:49:37 1994"        (read as UTC)
// Names are case-sensitive; a day name need not agree with the date. The
// obsolete form accepts only the zone names GMT, UTC and UT.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace site
