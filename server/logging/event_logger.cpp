#include "server/logging/event_logger.hpp"

#include <cstdio>
#include <string>

#include "server/logging/log_value.hpp"
#include "server/logging/system_error_text.hpp"

namespace site {
namespace {

struct LevelStyle {
  const char* name;
  const char* shortName;  // upper case, cut to four letters
  int colour;
};

// Indexed by the level number.
constexpr LevelStyle levelStyles[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};

constexpr int thresholdLevel = 4;  // info: levels 0 to 4 are written

constexpr std::size_t messageWidthCharacters = 44;

// RFC 3339 in local time, whole seconds: 2006-01-02T15:04:05Z or ...+05:30.
void appendRfc3339(std::string& out, const LocalTime& time) {
  char text[40];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", time.year,
                             time.month, time.day, time.hour, time.minute, time.second);
  out.append(text, static_cast<std::size_t>(length));
  int offset = time.utcOffsetSeconds;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  int minutes = (offset < 0 ? -offset : offset) / 60;
  length = std::snprintf(text, sizeof text, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  out.append(text, static_cast<std::size_t>(length));
}

// time="..." level=fatal msg="..."; msg left out for an empty message.
void formatPlainEntry(std::string& line, const LevelStyle& level, const LocalTime& time,
                      std::string_view message) {
  std::string stamp;
  appendRfc3339(stamp, time);
  line.append("time=");
  appendLogValue(line, stamp);
  line.append(" level=");
  appendLogValue(line, level.name);
  if (!message.empty()) {
    line.append(" msg=");
    appendLogValue(line, message);
  }
  line.push_back('\n');
}

// "\x1b[%dm%s\x1b[0m[%04d]%s %-44s " and a line feed; the caller text is
// always empty and the width counts characters.
void formatColouredEntry(std::string& line, const LevelStyle& level, long long elapsedSeconds,
                         std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  char head[64];
  int length = std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", level.colour,
                             level.shortName, elapsedSeconds);
  line.append(head, static_cast<std::size_t>(length));
  line.append(message);
  std::size_t width = characterCount(message);
  if (width < messageWidthCharacters) line.append(messageWidthCharacters - width, ' ');
  line.append(" \n");
}

}  // namespace

void exitImmediately(int status) { ::_exit(status); }

FileEventLogger::FileEventLogger(EventLoggerOptions options)
    : descriptor_(options.descriptor),
      write_(options.write ? std::move(options.write) : descriptorWrite(options.descriptor)),
      now_(std::move(options.now)),
      utcOffset_(std::move(options.utcOffset)),
      isTerminal_(std::move(options.isTerminal)),
      exit_(std::move(options.exit)),
      baseTime_(now_()) {}

void FileEventLogger::logFatal(std::string_view message) {
  writeEntry(Level::fatal, message);
  exit_(1);
  // An exit action that returns breaks its contract; the status still holds.
  exitImmediately(1);
}

bool FileEventLogger::outputIsTerminal() {
  if (!terminal_) {
    if (descriptor_ >= 0) makeBlocking(descriptor_);
    terminal_ = isTerminal_(descriptor_);
  }
  return *terminal_;
}

void FileEventLogger::writeEntry(Level level, std::string_view message) {
  int number = static_cast<int>(level);
  if (number > thresholdLevel) return;
  const LevelStyle& style = levelStyles[number];
  auto instant = now_();
  std::string line;
  std::lock_guard hold(lock_);
  if (outputIsTerminal()) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(instant - baseTime_);
    formatColouredEntry(line, style, static_cast<long long>(elapsed.count()), message);
  } else {
    formatPlainEntry(line, style, localTime(instant, utcOffset_(instant)), message);
  }
  if (std::error_code failure = write_(line)) {
    std::string notice = "Failed to write to log, " + systemErrorText(failure.value()) + "\n";
    (void)write_(notice);
  }
}

EventLogger& eventLogger() {
  // Never destroyed, so a fatal line during static destruction still works.
  static FileEventLogger* logger = new FileEventLogger();
  return *logger;
}

namespace {

// Creates the process-wide logger during static initialisation, so its base
// time is the process start rather than the moment of the first line.
[[maybe_unused]] const EventLogger& eventLoggerAtStart = eventLogger();

}  // namespace

}  // namespace site
