#pragma once

// Finding this process's own cgroup directory of one hierarchy, and reading
// the small files there: what the CPU quota and the memory limit share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site::cgroupFiles {

// "/a" + "b" is "/a/b"; the root "/" adds nothing.
std::string joined(std::string_view directory, std::string_view name);

// Kernel files are small; a read error counts as a missing file.
std::optional<std::string> readFile(const std::string& path);

std::vector<std::string_view> split(std::string_view text, char separator);
bool contains(const std::vector<std::string_view>& parts, std::string_view wanted);
std::string_view firstLine(std::string_view text);
// Decimal digits only; 0 is refused.
std::optional<std::uint64_t> positiveNumber(std::string_view text);

// This process's cgroup in one hierarchy, as seen below `root`.
struct Hierarchy {
  std::string mountPoint;               // below the looked-up root
  std::vector<std::string> below;        // this process's cgroup below the mount point
  // The directory of the cgroup `depth` levels below the mount point.
  std::string directoryAt(std::size_t depth) const;
  std::string ownDirectory() const { return directoryAt(below.size()); }
};

// The unified (v2) hierarchy, and the v1 hierarchy of `controller`, as
// /proc/self/cgroup and /proc/self/mountinfo below `root` give them.
struct OwnCgroups {
  std::optional<Hierarchy> unified;
  std::optional<Hierarchy> v1;
};
OwnCgroups ownCgroups(std::string_view root, std::string_view controller);

}  // namespace site::cgroupFiles
