/*
 * Checks the fatal log line in its plain and coloured forms, along with what happens around it:
 * the terminal query, a failing write and the exit. Most tests build a FileEventLogger from the
 * fixture's options, whose callbacks read and update the fixture's own members. The exit callback
 * throws, so a test can go on after logFatal and inspect the recorded writes. The last two tests
 * leave the fixture behind and use a real pipe and the process-wide logger in a child process.
 */
#include "server/logging/event_logger.hpp"

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

using namespace std::chrono;

// The quarter second is there to be dropped: the expected stamps end in whole seconds, 12:03:04.
const system_clock::time_point startTime = sys_days{2024y / 5 / 1} + 12h + 3min + 4s + 250ms;

// Thrown by the injected exit action in place of ending the process.
struct ProcessExit {
  // Carried out of logFatal by the exception, so the tests can compare it with the expected 1.
  int status;
};

// An event logger with a settable clock and zone, a fixed terminal answer
// and an output that records each write call separately.
class EventLoggerTest : public ::testing::Test {
 protected:
  // The callbacks hold a pointer to the fixture, so a logger made from these options must not
  // outlive it. The offset and the terminal answer are copied into the callbacks and stay fixed
  // for that logger.
  EventLoggerOptions options(bool terminal, int utcOffset = 0) {
    EventLoggerOptions o;
    o.descriptor = -1;
    o.write = [this](std::string_view line) -> std::error_code {
      writes.emplace_back(line);
      // The line is recorded before the result is chosen, so a failed write still shows up in
      // writes. The exchange clears the error as it returns it, which makes just one write fail
      // and lets the next succeed.
      return failNextWrite ? std::exchange(failNextWrite, {}) : std::error_code{};
    };
    o.now = [this] { return now; };
    o.utcOffset = [utcOffset](system_clock::time_point) { return utcOffset; };
    o.isTerminal = [this, terminal](int) {
      ++terminalChecks;
      return terminal;
    };
    // Throwing keeps control from returning into logFatal after the exit request, as a real exit
    // would, while leaving the test process alive.
    o.exit = [](int status) { throw ProcessExit{status}; };
    return o;
  }

  // Calls logFatal and returns the exit status it asked for.
  static int fatal(FileEventLogger& logger, std::string_view message) {
    try {
      logger.logFatal(message);
    } catch (const ProcessExit& exit) {
      return exit.status;
    }
    // Reached only if logFatal returns without asking for an exit; -1 cannot be mistaken for the
    // expected status 1.
    return -1;
  }

  // Read through the now callback at each call, so a test can move time after the logger exists.
  system_clock::time_point now = startTime;
  std::vector<std::string> writes;
  std::error_code failNextWrite;
  int terminalChecks = 0;
};

const std::string_view bindFailure =
    "failed to start server: listen tcp :3000: bind: address already in use";

// The west row shows the date moving with the offset: 12:03:04 less 12:45 is 23:18:04 on the
// previous day. UTC is written as Z, not as +00:00.
TEST_F(EventLoggerTest, PlainLineCarriesTimestampLevelAndQuotedMessage) {
  struct {
    const char* name;
    int offset;
    const char* stamp;
  } cases[] = {
      {"UTC", 0, "2024-05-01T12:03:04Z"},
      {"east of Greenwich", 5 * 3600 + 30 * 60, "2024-05-01T17:33:04+05:30"},
      {"west of Greenwich", -(12 * 3600 + 45 * 60), "2024-04-30T23:18:04-12:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows of the loop, so earlier lines must go before the count of
    // one write means anything.
    writes.clear();
    FileEventLogger logger(options(false, c.offset));
    EXPECT_EQ(1, fatal(logger, bindFailure));
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(std::string("time=\"") + c.stamp + "\" level=fatal msg=\"" + std::string(bindFailure) +
                  "\"\n",
              writes[0]);
  }
}

// Unlike the coloured form, the plain form keeps a trailing line feed, escaped inside the quotes.
// An empty message drops the whole msg field, with its leading space.
TEST_F(EventLoggerTest, PlainLineEscapesTheMessage) {
  struct {
    const char* name;
    std::string_view message;
    std::string_view msgField;
  } cases[] = {
      {"quote, backslash, tab", "a \"b\"\\c\td", R"( msg="a \"b\"\\c\td")"},
      {"trailing line feed kept", "stopped\n", R"( msg="stopped\n")"},
      {"invalid byte and letter", "bad \xff caf\xc3\xa9", " msg=\"bad \\xff caf\xc3\xa9\""},
      {"bare message", "stopped", " msg=stopped"},
      {"empty message leaves out msg", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    FileEventLogger logger(options(false));
    fatal(logger, c.message);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ("time=\"2024-05-01T12:03:04Z\" level=fatal" + std::string(c.msgField) + "\n", writes[0]);
  }
}

// The message is padded with spaces to 44 characters, then one more space and a line feed follow.
// "boom" gets 40 spaces; "boom\n\n" loses one line feed, leaving 5 characters and 39 spaces. Two
// two-byte letters count as 2, so they get 42.
TEST_F(EventLoggerTest, ColouredLinePadsTheMessageInCharacters) {
  const std::string head = "\x1b[31mFATA\x1b[0m[0000] ";
  struct {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"short message padded to 44", "boom", head + "boom" + std::string(40, ' ') + " \n"},
      {"one trailing line feed removed", "boom\n\n", head + "boom\n" + std::string(39, ' ') + " \n"},
      {"multi-byte characters count once", "\xc3\xa9\xc3\xa9", head + "\xc3\xa9\xc3\xa9" + std::string(42, ' ') + " \n"},
      {"no quoting or escaping", "a \"b\"\t", head + "a \"b\"\t" + std::string(38, ' ') + " \n"},
      {"long message not cut", std::string(bindFailure), head + std::string(bindFailure) + " \n"},
      {"exactly 44 characters", std::string(44, 'x'), head + std::string(44, 'x') + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    FileEventLogger logger(options(true));
    EXPECT_EQ(1, fatal(logger, c.message));
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(c.expected, writes[0]);
  }
}

// The counter has at least four digits and is truncated, not rounded: 75.5 s gives 0075, and 12345
// s widens to five digits.
TEST_F(EventLoggerTest, ColouredCounterIsWholeSecondsSinceConstruction) {
  struct {
    milliseconds elapsed;
    const char* counter;
  } cases[] = {
      {0ms, "[0000]"}, {999ms, "[0000]"}, {75'500ms, "[0075]"}, {12'345'000ms, "[12345]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    writes.clear();
    // The clock must be set back before the logger is built, because elapsed time is measured from
    // construction.
    now = startTime;
    FileEventLogger logger(options(true));
    now = startTime + c.elapsed;
    fatal(logger, "boom");
    ASSERT_EQ(1u, writes.size());
    std::string expected = std::string("\x1b[31mFATA\x1b[0m") + c.counter + " boom ";
    EXPECT_EQ(expected, writes[0].substr(0, expected.size()));
  }
}

// The first recorded write is the log line that failed, the second the report about it. The exit
// status is 1 all the same.
TEST_F(EventLoggerTest, FailedWriteIsReportedAndStillExits) {
  FileEventLogger logger(options(false));
  failNextWrite = std::make_error_code(std::errc::bad_file_descriptor);
  EXPECT_EQ(1, fatal(logger, "boom"));
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ("Failed to write to log, bad file descriptor\n", writes[1]);
}

// The second call works because the thrown exit left the logger intact. Both lines then share the
// one terminal answer, which is not asked for during construction.
TEST_F(EventLoggerTest, TerminalIsDecidedOnceAtTheFirstLine) {
  FileEventLogger logger(options(true));
  EXPECT_EQ(0, terminalChecks);
  fatal(logger, "one");
  fatal(logger, "two");
  EXPECT_EQ(1, terminalChecks);
}

// The real descriptor path: a non-blocking pipe is made blocking before the
// terminal query, and the line arrives whole.
TEST(FileEventLogger, WritesToANonBlockingDescriptorAfterMakingItBlocking) {
  int fds[2];
  // O_NONBLOCK applies to both ends. The read below therefore fails at once if no line arrived,
  // instead of hanging the test, and the comparison then sees an empty string.
  ASSERT_EQ(0, ::pipe2(fds, O_NONBLOCK));
  EventLoggerOptions o;
  o.descriptor = fds[1];
  o.now = [] { return startTime; };
  o.utcOffset = [](system_clock::time_point) { return 0; };
  o.exit = [](int status) { throw ProcessExit{status}; };
  // Neither a descriptor nor the usual -1, so a query that never ran is told apart from one that
  // got a wrong value.
  int seenDescriptor = -2;
  o.isTerminal = [&](int fd) {
    seenDescriptor = fd;
    return isTerminalDescriptor(fd);
  };
  FileEventLogger logger(std::move(o));
  EXPECT_THROW(logger.logFatal("boom"), ProcessExit);
  EXPECT_EQ(fds[1], seenDescriptor);
  EXPECT_EQ(0, ::fcntl(fds[1], F_GETFL) & O_NONBLOCK);
  char buffer[128];
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ("time=\"2024-05-01T12:03:04Z\" level=fatal msg=boom\n",
            std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The process-wide logger in a child: one plain line on standard error (a
// file there, not a terminal) and exit status 1. Under an emulator the child
// is only forked: running the test binary anew needs the emulator, and the
// death test runs it directly.
TEST(EventLoggerDeathTest, ProcessWideLoggerWritesOneLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, testing::underEmulator ? "fast" : "threadsafe");
  // The pattern accepts Z or a numeric offset because the child uses the real clock and the zone
  // of the machine.
  EXPECT_EXIT(eventLogger().logFatal("failed to start server: listen tcp :3000: bind: boom"),
              ::testing::ExitedWithCode(1),
              "^time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\" "
              "level=fatal msg=\"failed to start server: listen tcp :3000: bind: boom\"\n$");
}

}  // namespace
}  // namespace site
