// Whole files read into memory or mapped; a file that cannot be had ends the
// run with status 2.

#include "bench/soak/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace soak {

// Two ways to get at a file's bytes: readFile copies them into a string in 64 KiB steps, while
// mapFile returns a view of pages that are loaded as they are touched. A file that cannot be
// opened ends the process here, so callers have no open error to handle.
std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "site_soak: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(2);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::string_view mapFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat facts {};
  void* at = MAP_FAILED;
  // mmap refuses a length of zero, so an empty file leaves MAP_FAILED in place and ends the run
  // below.
  if (fd >= 0 && ::fstat(fd, &facts) == 0 && facts.st_size != 0)
    at = ::mmap(nullptr, static_cast<std::size_t>(facts.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  if (fd >= 0) ::close(fd);
  if (at == MAP_FAILED) {
    std::fprintf(stderr, "site_soak: cannot map %s\n", path.c_str());
    std::exit(2);
  }
  return {static_cast<const char*>(at), static_cast<std::size_t>(facts.st_size)};
}

}  // namespace soak
