#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace site {

// Nanosecond wall-clock instants. `zeroInstant` stands for "no time at all".
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
inline constexpr Instant zeroInstant = Instant::min();

// What an open SiteFile reports about its object, symbolic links followed.
struct FileFacts {
  bool isDirectory = false;
  std::string name;          // last element of the path it was opened by
  std::int64_t size = 0;
  Instant modTime{};
};

// An open file or directory beneath the site root, owned by one request.
// Declared here so that content delivery and the listing can share it; the
// file handler opens it.
class SiteFile;

}  // namespace site
