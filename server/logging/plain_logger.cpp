#include "server/logging/plain_logger.hpp"

#include <cstdio>

namespace site {
namespace {

constexpr std::size_t prefixBytes = sizeof("YYYY/MM/DD HH:MM:SS ") - 1;

void appendPrefix(std::string& line, const LocalTime& time) {
  char prefix[32];
  int length = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", time.year,
                             time.month, time.day, time.hour, time.minute, time.second);
  line.append(prefix, static_cast<std::size_t>(length));
}

}  // namespace

FilePlainLogger::FilePlainLogger(PlainLoggerOptions options)
    : write_(options.write ? std::move(options.write) : descriptorWrite(options.descriptor)),
      now_(std::move(options.now)),
      utcOffset_(std::move(options.utcOffset)) {}

void FilePlainLogger::logLine(std::string_view message) {
  auto instant = now_();
  // Lines are rare (none per request), so each has a string of its own.
  std::string line;
  line.reserve(prefixBytes + message.size() + 1);
  appendPrefix(line, localTime(instant, utcOffset_(instant)));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(writeLock_);
  (void)write_(line);
}

PlainLogger& plainLogger() {
  // Never destroyed: a thread may still log while the process exits.
  static FilePlainLogger* logger = new FilePlainLogger();
  return *logger;
}

}  // namespace site
