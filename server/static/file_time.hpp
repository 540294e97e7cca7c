#pragma once

#include <time.h>

#include <chrono>

namespace site {

// Times after 2038 on 32-bit targets: the build asks glibc for a 64-bit time_t.
static_assert(sizeof(time_t) == 8);

// Nanosecond wall-clock instants. `zeroInstant` stands for "no time at all".
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
inline constexpr Instant zeroInstant = Instant::min();

// A file system time (stat's st_mtim) as an instant.
inline constexpr Instant instantFromTimespec(const timespec& time) {
  return Instant(std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec));
}

}  // namespace site
