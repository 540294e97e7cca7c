#pragma once

// The request road as main assembles it, served over a real loopback socket:
// a RouteTable with the one prefix route "/" to a StaticFileHandler whose
// root is a scratch directory. A secret file lies next to the root, outside it.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/routing/route_table.hpp"
#include "server/static/static_file_handler.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/test_support.hpp"

namespace site::testing {

// The modification time the fixtures give their files, and its field value.
inline constexpr std::time_t fixedTime = 1577934245;
inline constexpr std::string_view fixedDate = "Thu, 02 Jan 2020 03:04:05 GMT";
inline constexpr std::string_view secretBytes = "TOP SECRET: outside the root";

inline void setModTime(const std::filesystem::path& path, std::time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Huge bodies would drown the failure output; report where they part instead.
inline void expectSameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return;
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  ADD_FAILURE() << "received " << actual.size() << " bytes, expected " << expected.size() << "; first difference at "
                << at << ": " << escapeBytes(actual.substr(at > 64 ? at - 64 : 0, 160)) << "\nexpected "
                << escapeBytes(expected.substr(at > 64 ? at - 64 : 0, 160));
}

// Bytes that repeat no short pattern, so a misplaced slice cannot pass.
inline std::string noiseBytes(std::size_t count, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(count, '\0');
  for (std::size_t at = 0; at < count; at += 8) {
    std::uint64_t word = generator();
    for (std::size_t i = 0; i < 8 && at + i < count; ++i) bytes[at + i] = static_cast<char>(word >> (8 * i));
  }
  return bytes;
}

inline std::string plainBadRequest() {
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "400 Bad Request";
}

inline std::string redirectTo(std::string_view location, std::string_view version = "HTTP/1.1") {
  return std::string(version) + " 301 Moved Permanently\r\nLocation: " + std::string(location) +
         "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
}

// A plain error as the file handler sends it. Further handler fields go in
// their sorted place: `extraBefore` ahead of Content-Type, `extraAfter`
// between it and X-Content-Type-Options.
inline std::string plainError(int status, std::string_view reason, std::string_view message,
                              std::string_view extraBefore = "", std::string_view extraAfter = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extraBefore) +
         "Content-Type: text/plain; charset=utf-8\r\n" + std::string(extraAfter) +
         "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: " + std::to_string(message.size() + 1) +
         "\r\n\r\n" + std::string(message) + "\n";
}

inline std::string notFound() { return plainError(404, "Not Found", "404 page not found"); }

inline std::string get(std::string_view target, std::string_view fields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(fields) + "\r\n";
}

class SiteTest : public ::testing::Test {
 protected:
  SiteTest() : files_(dir_.mkdir("site").string()) {
    dir_.write("secret", secretBytes);
    routes_.addPrefixRoute("/", files_);
  }

  // Writes a file beneath the root with the fixed modification time.
  std::filesystem::path put(std::string_view relative, std::string_view content) {
    std::filesystem::path path = dir_.write("site/" + std::string(relative), content);
    setModTime(path, fixedTime);
    return path;
  }
  std::filesystem::path root() const { return dir_.path() / "site"; }

  // One request on a fresh connection; the answer as received, Date masked.
  std::string roundTrip(std::string_view request, bool bodyless = false) {
    TestClient client(server_.port());
    if (!client.send(request)) return "<send failed>";
    auto response = client.readResponse(bodyless);
    return response ? maskDate(response->raw) : "<no response>";
  }

  TempDir dir_;
  StaticFileHandler files_;
  RouteTable routes_;
  TestServer server_{routes_};
};

}  // namespace site::testing
