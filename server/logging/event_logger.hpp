#pragma once

// Levelled key=value logger. This program only ever writes the fatal line:
//
//   not a terminal:  time="2024-05-01T12:00:00+02:00" level=fatal msg="failed to start server: ..."
//   a terminal:      \x1b[31mFATA\x1b[0m[0000] failed to start server: ...   (padded to 44)
//
// followed by one line feed, and then the process exits with status 1.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "server/logging/log_environment.hpp"

namespace site {

class EventLogger {
 public:
  virtual ~EventLogger() = default;
  // Writes one line of level fatal and exits with status 1.
  [[noreturn]] virtual void logFatal(std::string_view message) = 0;
};

// Ends the process with the status. Must not return; tests throw instead.
using ExitAction = std::function<void(int status)>;

// Ends the process at once: no destructors, no atexit handlers, no flush.
[[noreturn]] void exitImmediately(int status);

// Where a FileEventLogger writes, how it tells the time, how it recognises a
// terminal and how it ends the process.
struct EventLoggerOptions {
  int descriptor = STDERR_FILENO;  // also the descriptor asked whether it is a terminal
  LogWrite write;                  // empty: one write(2) on descriptor
  WallClock now = [] { return std::chrono::system_clock::now(); };
  UtcOffset utcOffset = &localUtcOffset;
  TerminalCheck isTerminal = &isTerminalDescriptor;
  ExitAction exit = &exitImmediately;
};

class FileEventLogger final : public EventLogger {
 public:
  // Takes the base time of the coloured form's seconds counter.
  explicit FileEventLogger(EventLoggerOptions options = {});
  [[noreturn]] void logFatal(std::string_view message) override;

 private:
  enum class Level { panic, fatal, error, warning, info, debug, trace };

  void writeEntry(Level level, std::string_view message);
  bool outputIsTerminal();

  int descriptor_;
  LogWrite write_;
  WallClock now_;
  UtcOffset utcOffset_;
  TerminalCheck isTerminal_;
  ExitAction exit_;
  std::chrono::system_clock::time_point baseTime_;
  std::mutex lock_;  // guards formatting, writing and the terminal decision
  std::optional<bool> terminal_;
};

// The process-wide logger on standard error, created before main runs.
EventLogger& eventLogger();

}  // namespace site
