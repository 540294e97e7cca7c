#pragma once

// What both floor programs answer to one request head: the system calls of an
// uncached file answer, and a fixed minimal head. See floor_server.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace floor_answer {

constexpr std::size_t bodyLimit = 4096;
constexpr std::size_t headLimit = 65536;

inline bool holds(std::string_view text, std::string_view lowerNeedle) {
  auto found = std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return found != text.end();
}

// The first byte range of a "Range: bytes=A-B" field, if the head has one.
inline bool rangeOf(std::string_view head, long& first, long& last) {
  constexpr std::string_view name = "\r\nrange: bytes=";
  auto found = std::search(head.begin(), head.end(), name.begin(), name.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  if (found == head.end()) return false;
  const char* at = &*found + name.size();
  char* end = nullptr;
  first = std::strtol(at, &end, 10);
  if (end == at || *end != '-') return false;
  last = std::strtol(end + 1, &end, 10);
  return last >= first;
}

// A directory other than the root: it is opened, inspected, and read whole
// (an index page is looked for first, as a server must), and every name
// becomes one link line, unsorted and unescaped.
inline void listing(const std::string& path, std::string& out) {
  static constexpr std::string_view notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  int dir = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (dir < 0) {
    out += notFound;
    return;
  }
  struct stat facts {};
  ::fstat(dir, &facts);
  int index = ::openat(dir, "index.html", O_RDONLY | O_CLOEXEC);
  if (index >= 0) ::close(index);
  std::string body = "<!doctype html>\n<pre>\n";
  alignas(8) char entries[32768];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      std::string_view name(entry->name);
      if (name != "." && name != "..") {
        body += "<a href=\"";
        body += name;
        body += "\">";
        body += name;
        body += "</a>\n";
      }
      at += entry->length;
    }
  }
  ::close(dir);
  body += "</pre>\n";
  out += "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
}

// Appends the whole answer to one request head to `out`.
inline void answer(std::string_view head, std::string& out) {
  static constexpr std::string_view notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  std::size_t first = head.find(' ');
  std::size_t second = first == std::string_view::npos ? first : head.find(' ', first + 1);
  if (second == std::string_view::npos) {
    out += notFound;
    return;
  }
  std::string path = "dist";
  path += head.substr(first + 1, second - first - 1);
  struct stat facts {};
  if (path.size() > 5 && path.back() == '/') {
    listing(path, out);
    return;
  }
  if (path == "dist/") {
    // What a server does for a directory: look at it, then at its index page.
    int dir = ::open("dist", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dir < 0) {
      out += notFound;
      return;
    }
    ::fstat(dir, &facts);
    ::close(dir);
    path = "dist/index.html";
  }
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    out += notFound;
    return;
  }
  ::fstat(file, &facts);
  long start = 0, last = 0;
  bool ranged = rangeOf(head, start, last);
  std::size_t want = bodyLimit;
  if (ranged) {
    ::lseek(file, start, SEEK_SET);
    want = std::min<std::size_t>(want, static_cast<std::size_t>(last - start + 1));
  }
  std::array<char, bodyLimit> body;
  ssize_t got = ::read(file, body.data(), want);
  ::close(file);
  std::size_t length = got > 0 ? static_cast<std::size_t>(got) : 0;
  out += ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Length: " : "HTTP/1.1 200 OK\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\n\r\n";
  out.append(body.data(), length);
}

}  // namespace floor_answer
