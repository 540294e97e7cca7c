/*
 * Serves the current HTTP date from a per-thread buffer, rewritten when the second changes.
 */
#include "server/http/response_date.hpp"

#include <chrono>

#include "server/http/http_date.hpp"

namespace site {
namespace {

struct DateCache {
  // No real clock reading equals this, so a thread's first call formats.
  std::chrono::sys_seconds second{std::chrono::sys_seconds::min()};
  char text[29];
};

thread_local DateCache dateCache;

}  // namespace

std::string_view currentHttpDate() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Also true when the clock was set back.
  if (now != dateCache.second) {
    formatHttpDate(now, dateCache.text);
    dateCache.second = now;
  }
  return std::string_view(dateCache.text, sizeof dateCache.text);
}

}  // namespace site
