/*
 * Supplies the operating-system side of logging: writing lines to a descriptor, checking for and
 * preparing a terminal, and turning an instant into local calendar fields through a separately
 * obtained UTC offset.
 */
#include "server/logging/log_environment.hpp"

#include <cerrno>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace site {

LogWrite descriptorWrite(int descriptor) {
  return [descriptor](std::string_view line) -> std::error_code {
    // One write may take only part of the line, so the loop sends the rest; a failure midway
    // leaves the first part written.
    while (!line.empty()) {
      ssize_t written = ::write(descriptor, line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      line.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  };
}

// POSIX does not require localtime_r to read TZ itself, as localtime does.
void loadLocalZone() { ::tzset(); }

int localUtcOffset(std::chrono::system_clock::time_point instant) {
  std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  std::tm fields{};
  // An instant that cannot be converted counts as UTC.
  if (::localtime_r(&seconds, &fields) == nullptr) return 0;
  return static_cast<int>(fields.tm_gmtoff);
}

bool isTerminalDescriptor(int descriptor) {
  termios attributes{};
  return ::ioctl(descriptor, TCGETS, &attributes) == 0;
}

// The flag belongs to the open file description, so duplicates of the descriptor change too. Left
// set, a full terminal would make descriptorWrite fail with EAGAIN.
void makeBlocking(int descriptor) {
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
}

LocalTime localTime(std::chrono::system_clock::time_point instant, int utcOffsetSeconds) {
  using namespace std::chrono;
  // Shifting first lets the date roll over: 23:30 UTC with offset 7200 becomes 01:30 the next day.
  auto shifted = floor<seconds>(instant) + seconds(utcOffsetSeconds);
  auto day = floor<days>(shifted);
  year_month_day date{day};
  hh_mm_ss clock{shifted - day};
  return LocalTime{
      .year = static_cast<int>(date.year()),
      .month = static_cast<int>(static_cast<unsigned>(date.month())),
      .day = static_cast<int>(static_cast<unsigned>(date.day())),
      .hour = static_cast<int>(clock.hours().count()),
      .minute = static_cast<int>(clock.minutes().count()),
      .second = static_cast<int>(clock.seconds().count()),
      .utcOffsetSeconds = utcOffsetSeconds,
  };
}

}  // namespace site
