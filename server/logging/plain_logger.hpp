#pragma once

// Timestamped diagnostic lines ("YYYY/MM/DD HH:MM:SS message\n") in the
// local time zone, one write per line so concurrent lines never mix. The
// process-wide instance writes to standard error.

#include <mutex>
#include <string_view>

#include <unistd.h>

#include "server/logging/log_environment.hpp"

namespace site {

class PlainLogger {
 public:
  virtual ~PlainLogger() = default;
  // Writes the prefix, the message and a line feed unless the message ends
  // with one. A failed write is ignored.
  virtual void logLine(std::string_view message) = 0;
};

// Where a FilePlainLogger writes and how it tells the time.
struct PlainLoggerOptions {
  int descriptor = STDERR_FILENO;
  LogWrite write;  // empty: one write(2) on descriptor
  WallClock now = [] { return std::chrono::system_clock::now(); };
  UtcOffset utcOffset = &localUtcOffset;
};

class FilePlainLogger final : public PlainLogger {
 public:
  explicit FilePlainLogger(PlainLoggerOptions options = {});
  void logLine(std::string_view message) override;

 private:
  LogWrite write_;
  WallClock now_;
  UtcOffset utcOffset_;
  std::mutex writeLock_;
};

// The process-wide logger on standard error.
PlainLogger& plainLogger();

}  // namespace site
