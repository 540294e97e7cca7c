#include "server/runtime/cpu_quota.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace site {
namespace {

// "/a" + "b" is "/a/b"; the root "/" adds nothing.
std::string joined(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  while (name.starts_with('/')) name.remove_prefix(1);
  path += name;
  return path;
}

// Kernel files are small; a read error counts as a missing file.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool contains(const std::vector<std::string_view>& parts, std::string_view wanted) {
  return std::find(parts.begin(), parts.end(), wanted) != parts.end();
}

std::optional<std::uint64_t> positiveNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// mountinfo writes a space, tab, newline or backslash of a path as \ooo.
std::string unescapeMountPath(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + i + 1, text.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

// What one cgroup's files say.
struct Level {
  enum Kind { missing, garbled, unlimited, limited } kind;
  unsigned cpus = 0;
};

Level limitedTo(std::uint64_t quota, std::uint64_t period) {
  std::uint64_t cpus = quota / period + (quota % period != 0);
  return {Level::limited, static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()))};
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// cgroup v2: "max PERIOD" or "QUOTA PERIOD".
Level v2Level(const std::string& dir) {
  auto text = readFile(joined(dir, "cpu.max"));
  if (!text) return {Level::missing};
  auto fields = split(firstLine(*text), ' ');
  if (fields.size() != 2) return {Level::garbled};
  auto period = positiveNumber(fields[1]);
  if (!period) return {Level::garbled};
  if (fields[0] == "max") return {Level::unlimited};
  auto quota = positiveNumber(fields[0]);
  if (!quota) return {Level::garbled};
  return limitedTo(*quota, *period);
}

// cgroup v1: a quota of -1 is no limit.
Level v1Level(const std::string& dir) {
  auto quotaText = readFile(joined(dir, "cpu.cfs_quota_us"));
  if (!quotaText) return {Level::missing};
  std::string_view quotaLine = firstLine(*quotaText);
  if (quotaLine == "-1") return {Level::unlimited};
  auto quota = positiveNumber(quotaLine);
  if (!quota) return {Level::garbled};
  auto periodText = readFile(joined(dir, "cpu.cfs_period_us"));
  if (!periodText) return {Level::missing};
  auto period = positiveNumber(firstLine(*periodText));
  if (!period) return {Level::garbled};
  return limitedTo(*quota, *period);
}

struct Hierarchy {
  std::string mountPoint;              // below the looked-up root
  std::vector<std::string_view> below;  // this process's cgroup below the mount point
};

// Where the cgroup `path` of /proc/self/cgroup lies, given the mountinfo lines
// of that hierarchy's file system. In a container the mount's root is usually
// the container's own cgroup while /proc/self/cgroup may still name the full
// path, so the mount's root is taken off the front.
std::optional<Hierarchy> findHierarchy(std::string_view root, std::string_view mountinfo, std::string_view path,
                                       bool (*isWanted)(std::string_view type, std::string_view options)) {
  if (!path.starts_with('/')) return std::nullopt;
  for (std::string_view line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    if (!isWanted(dash[1], dash[3])) continue;
    std::string mountRoot = unescapeMountPath(fields[3]);
    std::string_view rest = path;
    if (mountRoot != "/") {
      if (!rest.starts_with(mountRoot) || (rest.size() > mountRoot.size() && rest[mountRoot.size()] != '/'))
        continue;
      rest.remove_prefix(mountRoot.size());
    }
    Hierarchy hierarchy{joined(root, unescapeMountPath(fields[4])), {}};
    for (std::string_view part : split(rest, '/')) {
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") hierarchy.below.push_back(part);
    }
    return hierarchy;
  }
  return std::nullopt;
}

// The smallest limit from the process's own cgroup up to the mount's root:
// a parent's quota throttles its children too. The own cgroup must have the
// file; above it, a missing file ends the walk (a host's top cgroup has no
// cpu.max).
std::optional<unsigned> smallestLimit(const Hierarchy& hierarchy, Level (*levelAt)(const std::string&)) {
  std::optional<unsigned> smallest;
  for (std::size_t depth = hierarchy.below.size() + 1; depth-- > 0;) {
    std::string dir = hierarchy.mountPoint;
    for (std::size_t i = 0; i < depth; ++i) dir = joined(dir, hierarchy.below[i]);
    Level level = levelAt(dir);
    if (level.kind == Level::garbled) return std::nullopt;
    if (level.kind == Level::missing) {
      if (depth == hierarchy.below.size()) return std::nullopt;
      break;
    }
    if (level.kind == Level::limited && (!smallest || level.cpus < *smallest)) smallest = level.cpus;
  }
  return smallest;
}

bool isCgroup2(std::string_view type, std::string_view) { return type == "cgroup2"; }

bool isCgroup1Cpu(std::string_view type, std::string_view options) {
  return type == "cgroup" && contains(split(options, ','), "cpu");
}

unsigned affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned fallback = std::thread::hardware_concurrency();
  return fallback == 0 ? 1 : fallback;
}

}  // namespace

std::optional<unsigned> cgroupCpuQuota(std::string_view root) {
  auto cgroups = readFile(joined(root, "proc/self/cgroup"));
  auto mountinfo = readFile(joined(root, "proc/self/mountinfo"));
  if (!cgroups || !mountinfo) return std::nullopt;

  std::optional<std::string_view> v2Path, v1Path;
  for (std::string_view line : split(*cgroups, '\n')) {
    // "ID:CONTROLLERS:PATH"; the path itself may hold a colon.
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) v2Path = path;
    else if (contains(split(controllers, ','), "cpu")) v1Path = path;
  }

  // In the unified hierarchy, cpu.max exists only where the cpu controller is
  // enabled; on a hybrid host it is not, and the v1 hierarchy holds the quota.
  if (v2Path) {
    auto hierarchy = findHierarchy(root, *mountinfo, *v2Path, isCgroup2);
    if (hierarchy) {
      std::string own = hierarchy->mountPoint;
      for (std::string_view part : hierarchy->below) own = joined(own, part);
      if (::access(joined(own, "cpu.max").c_str(), F_OK) == 0) return smallestLimit(*hierarchy, v2Level);
    }
  }
  if (v1Path) {
    auto hierarchy = findHierarchy(root, *mountinfo, *v1Path, isCgroup1Cpu);
    if (!hierarchy) return std::nullopt;
    return smallestLimit(*hierarchy, v1Level);
  }
  return std::nullopt;
}

// Loops beyond a cgroup CPU quota would only be throttled.
unsigned usableCpuCount() {
  auto quota = cgroupCpuQuota();
  return quota ? std::max(1u, std::min(affinityCpuCount(), *quota)) : affinityCpuCount();
}

}  // namespace site
