#pragma once

#include <chrono>

namespace site {

// Nanosecond wall-clock instants. `zeroInstant` stands for "no time at all".
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
inline constexpr Instant zeroInstant = Instant::min();

}  // namespace site
