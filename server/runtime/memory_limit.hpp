#pragma once

// A container's memory limit is a cgroup's: crossing it gets the whole
// process killed, with every connection. So the server reads the limit at
// start and keeps its own use below it (the accept loop, site_server.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace site {

// The limit this process runs under and where its use is read.
class MemoryLimit {
 public:
  // The smallest limit of the process's own memory cgroup and of every
  // parent visible below the mount: cgroup v2 memory.max, or else v1's
  // memory.limit_in_bytes. Nothing without a limit, or when a file is
  // missing or garbled: then nothing is watched.
  //
  // `root` is where "/proc/self/..." and the cgroup mount points are looked
  // up; only tests pass anything but "/".
  static std::optional<MemoryLimit> ofCgroup(std::string_view root = "/");

  std::uint64_t limitBytes() const { return limit_; }
  // What the cgroup holds less the file pages the kernel would drop before
  // it kills (the site's files in the page cache): its own counter, which
  // also charges the kernel's memory for the sockets, minus the active and
  // inactive file pages of its statistics. Nothing when a file cannot be
  // read.
  std::optional<std::uint64_t> readUse() const;

  // New work waits once the use is at or above `pauseMark` and resumes
  // below `resumeMark`: a quarter of the limit is left for what the work
  // already taken on still grows by (a listing being built), and the band
  // is wide, since what comes in once accepting resumes shows in the use
  // only once it is served.
  std::uint64_t pauseMark() const { return limit_ / 4 * 3; }
  std::uint64_t resumeMark() const { return limit_ / 8 * 5; }

 private:
  MemoryLimit(std::uint64_t limit, std::string usageFile, std::string statFile, std::string statPrefix)
      : limit_(limit), usageFile_(std::move(usageFile)), statFile_(std::move(statFile)),
        statPrefix_(std::move(statPrefix)) {}

  std::uint64_t limit_;
  std::string usageFile_;
  std::string statFile_;
  std::string statPrefix_;  // v1 gives the whole subtree's figures as "total_..."
};

}  // namespace site
