// The files under --dist that the answers are checked against, as
// bench/make_fixture.sh makes them, and the listing page the server must give
// for their 1000-entry directory.

#include "bench/soak/fixture.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "bench/soak/files.hpp"
#include "bench/soak/head_check.hpp"
#include "bench/soak/net.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;

// The listing page the server must produce for DIR: names sorted bytewise, a
// "/" after directories. Fixture names are plain, so no escaping is needed.
std::string expectedListing(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) usage(("cannot read " + dir).c_str());
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    for (char ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
        usage(("listing fixture holds a name that would need escaping: " + name).c_str());
    if (entry->d_type == DT_DIR) name += '/';
    names.push_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.size() - (a.ends_with('/') ? 1 : 0)) < b.substr(0, b.size() - (b.ends_with('/') ? 1 : 0));
  });
  std::string page = "<pre>\n";
  for (const auto& name : names) page += "<a href=\"" + name + "\">" + name + "</a>\n";
  page += "</pre>\n";
  return page;
}

// The type the server gives the medium file; the parts of a multipart answer carry it.
std::string discoverType(const Options& options) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = dialLoopback(options.port);
    if (fd >= 0) {
      static constexpr std::string_view request = "HEAD /medium.bin HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::string in;
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, static_cast<std::size_t>(got));
      ::close(fd);
      std::size_t end = in.find("\r\n\r\n");
      auto head = parseHead(std::string_view(in).substr(0, end == std::string::npos ? 0 : end));
      if (head && head->status == 200 && head->field("content-type")) return *head->field("content-type");
      usage("HEAD /medium.bin did not give 200 with a Content-Type");
    }
    std::this_thread::sleep_for(100ms);
  }
  usage("the server does not accept connections");
}

}  // namespace

Fixture loadFixture(const Options& options) {
  Fixture fixture;
  fixture.small = readFile(options.dist + "/small.txt");
  fixture.index = readFile(options.dist + "/index.html");
  fixture.medium = readFile(options.dist + "/medium.bin");
  fixture.large = mapFile(options.dist + "/large.bin");
  fixture.listing = expectedListing(options.dist + "/many");
  fixture.mediumType = discoverType(options);
  if (fixture.small.size() > 2048 || fixture.index.size() > 2048 || fixture.medium.size() < 4096)
    usage("the fixture is not the one bench/make_fixture.sh makes");
  return fixture;
}

}  // namespace soak
