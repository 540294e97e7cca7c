#pragma once

// What the loggers need from the outside world, as replaceable functions:
// the clock, the local zone, the terminal query and the single write of a
// line. The defaults are the real ones; tests hand in their own.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace site {

// Writes one whole line; returns the failure of the write, if any.
using LogWrite = std::function<std::error_code(std::string_view line)>;
// The current wall-clock time.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Seconds east of UTC of the local zone at the given instant.
using UtcOffset = std::function<int(std::chrono::system_clock::time_point)>;
// Whether the descriptor is a terminal.
using TerminalCheck = std::function<bool(int descriptor)>;

// A LogWrite that writes the line to the descriptor in one write(2) call,
// continuing only after an interruption or a short write so nothing is lost.
LogWrite descriptorWrite(int descriptor);

// Reads the host's local zone (its TZ setting, else /etc/localtime) into
// memory. Called at start-up: the C library reads the zone's file only once,
// at the first local-time conversion, and when that happens while the
// process is out of descriptors it settles on UTC for good.
void loadLocalZone();

// Offset of the host's local zone at the instant, from the zone in memory.
int localUtcOffset(std::chrono::system_clock::time_point instant);

// True when the terminal-attributes query (TCGETS) succeeds on the descriptor.
bool isTerminalDescriptor(int descriptor);

// Clears O_NONBLOCK on the descriptor, so a terminal or pipe handed to us in
// non-blocking mode does not make log writes fail with EAGAIN.
void makeBlocking(int descriptor);

// Calendar fields of an instant shifted by a UTC offset, in whole seconds.
struct LocalTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int utcOffsetSeconds;
};

LocalTime localTime(std::chrono::system_clock::time_point instant, int utcOffsetSeconds);

}  // namespace site
