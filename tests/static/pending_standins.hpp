// TEMPORARY test-only stand-ins for operations other areas are still
// building. Included by exactly one file per test executable; deleted as
// soon as the real ones are on main.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "server/routing/url_parts.hpp"
#include "server/static/content_delivery.hpp"

namespace site {

std::string lexicalClean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::string out = rooted ? "/" : "";
  std::size_t r = rooted ? 1 : 0, dotdot = out.size(), n = path.size();
  while (r < n) {
    if (path[r] == '/') { ++r; continue; }
    if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) { ++r; continue; }
    if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
      continue;
    }
    if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
    while (r < n && path[r] != '/') out.push_back(path[r++]);
  }
  return out.empty() ? "." : out;
}

std::string_view lexicalClean(std::string_view path, std::string& storage) {
  storage = lexicalClean(path);
  return storage == path ? path : std::string_view(storage);
}

std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string escapeUrlPath(const UrlParts& parts) {
  auto literal = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~$&+,;=:/@").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string p;
  if (parts.path == "*") {
    p = "*";
  } else {
    for (unsigned char c : parts.path) {
      if (literal(c)) {
        p.push_back(static_cast<char>(c));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        p.append(hex);
      }
    }
  }
  std::string out;
  if (p.substr(0, p.find('/')).find(':') != std::string::npos) out = "./";
  out += p;
  if (parts.hasQuery) out.append("?").append(parts.rawQuery);
  return out;
}

std::string_view escapeUrlPath(const UrlParts& parts, std::string& storage) {
  storage = escapeUrlPath(parts);
  return storage;
}

bool isUnsetTime(Instant time) { return time == zeroInstant || time == Instant{}; }

void putLastModified(ResponseSink& sink, Instant modTime) {
  if (isUnsetTime(modTime)) return;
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

ConditionOutcome evaluateIfModifiedSince(const IncomingRequest& request, Instant modTime) {
  if (request.method != "GET" && request.method != "HEAD") return ConditionOutcome::ignored;
  std::string value(request.header.get("If-Modified-Since"));
  if (value.empty() || isUnsetTime(modTime)) return ConditionOutcome::ignored;
  struct tm tm{};
  if (::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return ConditionOutcome::ignored;
  auto date = std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm)));
  return std::chrono::floor<std::chrono::seconds>(modTime) <= date ? ConditionOutcome::fails
                                                                   : ConditionOutcome::holds;
}

asio::awaitable<void> deliverContent(ResponseSink& sink, IncomingRequest& request, std::string_view fileName,
                                     Instant modTime, std::int64_t size, int fd) {
  putLastModified(sink, modTime);
  if (fileName.ends_with(".html")) sink.header().set("Content-Type", "text/html; charset=utf-8");
  sink.writeStatus(200);
  co_await sink.copyFromFile(fd, size);
}

}  // namespace site
