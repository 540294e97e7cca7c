#pragma once

#include <string_view>

namespace site {

class PlainLogger;

// The process-wide logger for timestamped diagnostic lines on standard error.
PlainLogger& plainLogger();

}  // namespace site
