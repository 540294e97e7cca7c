#pragma once

// Whole files read into memory or mapped; a file that cannot be had ends the
// run with status 2.

#include <string>
#include <string_view>

namespace soak {

std::string readFile(const std::string& path);

// Mapped read-only for the rest of the run.
std::string_view mapFile(const std::string& path);

}  // namespace soak
