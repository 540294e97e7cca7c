/*
 * Checks the plain logger's lines: a local date and time prefix, the message and a closing line
 * feed. Most tests use RecordingLogger, which fixes the clock and offset and gathers the output in
 * memory. The others pass their own write callback, one to fail each write and one to provoke
 * mixing between two threads.
 */
#include "server/logging/plain_logger.hpp"

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace site {
namespace {

using namespace std::chrono;

// The 789 ms must not appear in the output, since the prefix stops at whole seconds.
const system_clock::time_point noon = sys_days{2024y / 5 / 1} + 12h + 3min + 4s + 789ms;

// A logger at a fixed time whose output is collected into one string.
struct RecordingLogger {
  // The write callback points at this object, so a copy would still record into the original. The
  // tests therefore use each recorder in place.
  explicit RecordingLogger(int utcOffset = 0, system_clock::time_point at = noon)
      : logger(PlainLoggerOptions{
            .descriptor = -1,
            .write = [this](std::string_view line) -> std::error_code {
              output.append(line);
              ++writes;
              return {};
            },
            .now = [at] { return at; },
            .utcOffset = [utcOffset](system_clock::time_point) { return utcOffset; },
        }) {}

  std::string output;
  int writes = 0;
  // Declared last so that output and writes exist before the logger that reports into them, and
  // outlive it on destruction.
  FilePlainLogger logger;
};

// At -13 hours, 12:03:04 becomes 23:03:04 of the day before, so the date must be worked out after
// the shift.
TEST(PlainLogger, PrefixIsLocalDateAndTime) {
  struct {
    const char* name;
    int offset;
    const char* prefix;
  } cases[] = {
      {"UTC", 0, "2024/05/01 12:03:04 "},
      {"east", 5 * 3600 + 30 * 60, "2024/05/01 17:33:04 "},
      {"west, previous day", -13 * 3600, "2024/04/30 23:03:04 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log(c.offset);
    log.logger.logLine("hello");
    EXPECT_EQ(std::string(c.prefix) + "hello\n", log.output);
  }
}

TEST(PlainLogger, AppendsOneLineFeedUnlessPresent) {
  struct {
    const char* name;
    std::string_view message;
    std::string_view written;
  } cases[] = {
      {"no line feed", "http: error reading directory: permission denied",
       "http: error reading directory: permission denied\n"},
      {"ends with a line feed", "done\n", "done\n"},
      {"empty message", "", "\n"},
      {"inner line feeds kept", "panic\ntrace", "panic\ntrace\n"},
      {"two trailing line feeds kept", "x\n\n", "x\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    log.logger.logLine(c.message);
    EXPECT_EQ("2024/05/01 12:03:04 " + std::string(c.written), log.output);
    // Prefix, message and line feed must reach the output in a single call.
    EXPECT_EQ(1, log.writes);
  }
}

TEST(PlainLogger, LongLineIsWrittenWhole) {
  RecordingLogger log;
  std::string message(200000, 'x');
  log.logger.logLine(message);
  // The short line after the long one would show leftovers if text from the previous line were
  // carried over.
  log.logger.logLine("after");
  EXPECT_EQ("2024/05/01 12:03:04 " + message + "\n2024/05/01 12:03:04 after\n", log.output);
}

// The second call shows that a failed write neither throws nor stops later lines from being tried.
TEST(PlainLogger, FailedWriteIsIgnored) {
  int calls = 0;
  FilePlainLogger logger(PlainLoggerOptions{
      .write = [&](std::string_view) -> std::error_code {
        ++calls;
        return std::make_error_code(std::errc::broken_pipe);
      },
  });
  logger.logLine("one");
  logger.logLine("two");
  EXPECT_EQ(2, calls);
}

// The output here writes each line in two pieces with a pause between, so
// lines of concurrent callers would mix without the logger's lock.
TEST(PlainLogger, ConcurrentLinesStayWhole) {
  constexpr int linesPerThread = 500;
  std::string output;
  FilePlainLogger logger(PlainLoggerOptions{
      .write = [&](std::string_view line) -> std::error_code {
        output.append(line.substr(0, line.size() / 2));
        std::this_thread::yield();
        output.append(line.substr(line.size() / 2));
        return {};
      },
      .now = [] { return noon; },
      .utcOffset = [](system_clock::time_point) { return 0; },
  });
  // Holds both threads until each is running, so that their loops overlap.
  std::latch start(2);
  auto writer = [&](char tag) {
    start.arrive_and_wait();
    // The 64 equal letters make a foreign piece visible, and the index makes a lost or reordered
    // line visible.
    for (int i = 0; i < linesPerThread; ++i) logger.logLine(std::string(64, tag) + std::to_string(i));
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  // Both joins must come before output is read, because it has no lock of its own.
  a.join();
  b.join();

  std::map<char, int> nextIndex;
  std::size_t at = 0;
  int lines = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    // Also protects the loop: npos + 1 wraps to 0, which would start the scan over without end.
    ASSERT_NE(std::string::npos, end);
    std::string line = output.substr(at, end - at);
    at = end + 1;
    ++lines;
    // The prefix is 20 characters: 10 for the date, 8 for the time and two spaces.
    ASSERT_EQ("2024/05/01 12:03:04 ", line.substr(0, 20));
    std::string body = line.substr(20);
    // More than 64 characters means at least one digit follows the letters.
    ASSERT_GT(body.size(), 64u) << line;
    char tag = body[0];
    ASSERT_EQ(std::string(64, tag), body.substr(0, 64)) << line;
    // Each thread's lines arrive complete and in its own order.
    ASSERT_EQ(std::to_string(nextIndex[tag]++), body.substr(64)) << line;
  }
  // Catches whole lines missing from the end, which the order check alone would not notice.
  EXPECT_EQ(2 * linesPerThread, lines);
}

}  // namespace
}  // namespace site
