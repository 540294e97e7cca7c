// TEMPORARY test-only stand-ins for operations other areas are still
// building. Included by exactly one file per test executable; deleted as
// soon as the real ones are on main.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "server/static/content_delivery.hpp"

namespace site {

// Not inline, so including this header twice in one executable would define these functions twice.
bool isUnsetTime(Instant time) { return time == zeroInstant || time == Instant{}; }

void putLastModified(ResponseSink& sink, Instant modTime) {
  if (isUnsetTime(modTime)) return;
  // floor rounds down before the epoch as well, where a plain duration_cast would round toward
  // zero.
  time_t seconds = std::chrono::floor<std::chrono::seconds>(modTime).time_since_epoch().count();
  struct tm tm;
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  sink.header().set("Last-Modified", text);
}

void sendNotModified(ResponseSink& sink) {
  sink.header().remove("Content-Type");
  sink.header().remove("Content-Length");
  sink.header().remove("Content-Encoding");
  sink.writeStatus(304);
}

// fails means "not modified since", which leads to a 304. An absent or unparsable date, another
// method or an unset time gives ignored.
ConditionOutcome evaluateIfModifiedSince(const IncomingRequest& request, Instant modTime) {
  if (request.method != "GET" && request.method != "HEAD") return ConditionOutcome::ignored;
  // strptime needs terminated text, so the value is copied into a string.
  std::string value(request.header.get("If-Modified-Since"));
  if (value.empty() || isUnsetTime(modTime)) return ConditionOutcome::ignored;
  struct tm tm{};
  if (::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return ConditionOutcome::ignored;
  auto date = std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm)));
  // The field carries whole seconds, so the fraction is dropped first: 10:00:00.7 against 10:00:00
  // counts as unmodified.
  return std::chrono::floor<std::chrono::seconds>(modTime) <= date ? ConditionOutcome::fails
                                                                   : ConditionOutcome::holds;
}

// Sends size bytes with status 200, whatever conditions or range the request carries. Header
// fields are set before the status, and the status before the bytes.
asio::awaitable<void> deliverContent(ResponseSink& sink, IncomingRequest& request, std::string_view fileName,
                                     Instant modTime, std::int64_t size, int fd) {
  putLastModified(sink, modTime);
  if (fileName.ends_with(".html")) sink.header().set("Content-Type", "text/html; charset=utf-8");
  sink.writeStatus(200);
  co_await sink.copyFromFile(fd, size);
}

}  // namespace site
