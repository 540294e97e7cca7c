#pragma once

#include <string_view>

namespace site {

// Levelled key=value logger; this program only ever writes the fatal line.
class EventLogger {
 public:
  virtual ~EventLogger() = default;
  // Writes one line of level fatal and exits with status 1.
  [[noreturn]] virtual void logFatal(std::string_view message) = 0;
};

EventLogger& eventLogger();

}  // namespace site
