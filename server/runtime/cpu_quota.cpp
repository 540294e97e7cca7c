#include "server/runtime/cpu_quota.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/runtime/cgroup_files.hpp"

namespace site {
namespace {

using namespace cgroupFiles;

// What one cgroup's files say.
struct Level {
  enum Kind { missing, garbled, unlimited, limited } kind;
  unsigned cpus = 0;
};

Level limitedTo(std::uint64_t quota, std::uint64_t period) {
  std::uint64_t cpus = quota / period + (quota % period != 0);
  return {Level::limited, static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()))};
}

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

// The smallest limit from the process's own cgroup up to the mount's root:
// a parent's quota throttles its children too. The own cgroup must have the
// file; above it, a missing file ends the walk (a host's top cgroup has no
// cpu.max).
std::optional<unsigned> smallestLimit(const Hierarchy& hierarchy, Level (*levelAt)(const std::string&)) {
  std::optional<unsigned> smallest;
  for (std::size_t depth = hierarchy.below.size() + 1; depth-- > 0;) {
    Level level = levelAt(hierarchy.directoryAt(depth));
    if (level.kind == Level::garbled) return std::nullopt;
    if (level.kind == Level::missing) {
      if (depth == hierarchy.below.size()) return std::nullopt;
      break;
    }
    if (level.kind == Level::limited && (!smallest || level.cpus < *smallest)) smallest = level.cpus;
  }
  return smallest;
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
  OwnCgroups own = ownCgroups(root, "cpu");
  // In the unified hierarchy, cpu.max exists only where the cpu controller is
  // enabled; on a hybrid host it is not, and the v1 hierarchy holds the quota.
  if (own.unified && ::access(joined(own.unified->ownDirectory(), "cpu.max").c_str(), F_OK) == 0)
    return smallestLimit(*own.unified, v2Level);
  if (own.v1) return smallestLimit(*own.v1, v1Level);
  return std::nullopt;
}

// Loops beyond a cgroup CPU quota would only be throttled.
unsigned usableCpuCount() {
  auto quota = cgroupCpuQuota();
  return quota ? std::max(1u, std::min(affinityCpuCount(), *quota)) : affinityCpuCount();
}

}  // namespace site
