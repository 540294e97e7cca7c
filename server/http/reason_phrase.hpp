#pragma once

#include <string_view>

namespace site {

// Reason phrase of a status code for the status line; empty for a code that
// has no registered phrase (the line then ends in "NNN \r\n").
std::string_view reasonPhrase(int code);

}  // namespace site
