/*
 * Fetches the C library's message for an error code and lower-cases it byte by byte.
 */
#include "server/logging/system_error_text.hpp"

#include <cctype>
#include <cstring>

namespace site {

std::string systemErrorText(int code) {
  char buffer[256];
  // The GNU variant may return a string of its own and leave buffer unused, so only the returned
  // pointer is read.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace site
