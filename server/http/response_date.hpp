#pragma once

#include <string_view>

namespace site {

// The current time as an HTTP date (29 bytes), formatted at most once per
// second on each thread. The view stays valid until the next call on the
// same thread.
std::string_view currentHttpDate();

}  // namespace site
