#pragma once

#include <string_view>

namespace site {

// Timestamped diagnostic lines ("YYYY/MM/DD HH:MM:SS message\n"), one write
// per line. The process-wide instance writes to standard error.
class PlainLogger {
 public:
  virtual ~PlainLogger() = default;
  virtual void logLine(std::string_view message) = 0;
};

PlainLogger& plainLogger();

}  // namespace site
