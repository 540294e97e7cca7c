/*
 * Checks how the log reads its surroundings: splitting an instant into local calendar fields,
 * finding the zone's offset, telling a terminal from a pipe, and writing a line to a descriptor.
 * The offset tests work on the real process state, so they save TZ, change it and put it back at
 * the end, with a tzset so that the C library takes up the old zone again.
 */
#include "server/logging/log_environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace site {
namespace {

using namespace std::chrono;

sys_seconds at(year_month_day date, hours h, minutes m, seconds s) {
  return sys_days{date} + h + m + s;
}

TEST(LocalTime, ShiftsByTheOffsetAcrossDayAndYearEnds) {
  struct {
    const char* name;
    system_clock::time_point instant;
    // Seconds east of UTC, negative to the west. 19800 is 5 h 30 min, so 12:03:04 becomes
    // 17:33:04; -18000 takes 01:00 on 1 May back to 20:00 on 30 April.
    int offset;
    LocalTime expected;
  } cases[] = {
      {"UTC, fraction dropped", at(2024y / 5 / 1, 12h, 3min, 4s) + 999ms, 0,
       {2024, 5, 1, 12, 3, 4, 0}},
      {"east of Greenwich", at(2024y / 5 / 1, 12h, 3min, 4s), 19800, {2024, 5, 1, 17, 33, 4, 19800}},
      {"west, previous day", at(2024y / 5 / 1, 1h, 0min, 0s), -18000, {2024, 4, 30, 20, 0, 0, -18000}},
      {"east, next year", at(2023y / 12 / 31, 23h, 30min, 0s), 3600, {2024, 1, 1, 0, 30, 0, 3600}},
      {"leap day", at(2024y / 2 / 29, 0h, 0min, 0s), 0, {2024, 2, 29, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTime t = localTime(c.instant, c.offset);
    EXPECT_EQ(c.expected.year, t.year);
    EXPECT_EQ(c.expected.month, t.month);
    EXPECT_EQ(c.expected.day, t.day);
    EXPECT_EQ(c.expected.hour, t.hour);
    EXPECT_EQ(c.expected.minute, t.minute);
    EXPECT_EQ(c.expected.second, t.second);
    EXPECT_EQ(c.expected.utcOffsetSeconds, t.utcOffsetSeconds);
  }
}

// The real zone function follows the TZ setting of the process.
TEST(LocalUtcOffset, FollowsTheZoneSetting) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer; afterwards saved only tells
  // whether TZ was set.
  std::string restore = saved ? saved : "";
  struct {
    // POSIX zone strings count hours west of Greenwich, so "IST-5:30" lies east at +19800 and
    // "<-03>3" lies west at -10800.
    const char* zone;
    int offset;
  } cases[] = {{"UTC0", 0}, {"IST-5:30", 19800}, {"<-03>3", -10800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(c.offset, localUtcOffset(at(2024y / 5 / 1, 12h, 0min, 0s)));
  }
  if (saved) ::setenv("TZ", restore.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

// A zone file's zone, loaded while descriptors are free, still holds once
// none can be opened: the state a busy server logs its accept failures in.
TEST(LocalUtcOffset, ZoneLoadedAtStartHoldsWhenDescriptorsRunOut) {
  const char* zoneFile = "/usr/share/zoneinfo/Asia/Tokyo";
  if (::access(zoneFile, R_OK) != 0) GTEST_SKIP() << "needs tzdata";
  const char* saved = std::getenv("TZ");
  std::string restore = saved ? saved : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  // Has to run before the limit drops, since opening a zone file takes a descriptor.
  loadLocalZone();

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit none = limit;
  // Lowers the soft limit alone; the hard limit stays, so the old value can be set again without
  // privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  int probe = ::open(zoneFile, O_RDONLY | O_CLOEXEC);
  // Taken at once, before a later call can overwrite errno.
  int openError = errno;
  int summer = localUtcOffset(at(2024y / 7 / 1, 0h, 0min, 0s));
  int winter = localUtcOffset(at(2024y / 1 / 1, 0h, 0min, 0s));
  ::setrlimit(RLIMIT_NOFILE, &limit);

  EXPECT_EQ(probe, -1) << "the zone file could still be opened";
  EXPECT_EQ(openError, EMFILE);
  // Japan keeps no summer time, so July and January both give 32400.
  EXPECT_EQ(summer, 9 * 3600);
  EXPECT_EQ(winter, 9 * 3600);
  if (probe >= 0) ::close(probe);
  if (saved) ::setenv("TZ", restore.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(IsTerminalDescriptor, PipeIsNotPseudoTerminalIs) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  EXPECT_FALSE(isTerminalDescriptor(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(isTerminalDescriptor(-1));

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, ::grantpt(master));
  ASSERT_EQ(0, ::unlockpt(master));
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_TRUE(isTerminalDescriptor(terminal));
  ::close(terminal);
  ::close(master);
}

TEST(DescriptorWrite, WritesTheLineAndReportsFailure) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  EXPECT_FALSE(descriptorWrite(fds[1])("one line\n"));
  char buffer[32];
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  // A failed read gives -1, which must not turn into a huge size.
  EXPECT_EQ("one line\n", std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
  // The read end refuses writes.
  std::error_code failure = descriptorWrite(fds[0])("x\n");
  EXPECT_EQ(std::errc::bad_file_descriptor, failure);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace site
