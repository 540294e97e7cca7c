#pragma once

#include <optional>
#include <string_view>

// A container's CPU limit is a cgroup quota, not a smaller affinity mask: the
// mask still shows every CPU of the host, and loops beyond the quota only get
// throttled. So the worker count also asks the cgroup.

namespace site {

// Whole CPUs the cgroup CPU limit grants this process, rounded up: cgroup v2
// cpu.max, or else v1's cpu.cfs_quota_us over cpu.cfs_period_us, of its own
// cgroup and of every parent visible below the mount (the smallest wins).
// Nothing when there is no limit, or when a file is missing, unreadable or
// garbled: the affinity mask alone then decides.
//
// `root` is where "/proc/self/..." and the cgroup mount points are looked up;
// only tests pass anything but "/".
std::optional<unsigned> cgroupCpuQuota(std::string_view root = "/");

// Number of CPUs this process may run on (its affinity mask), no more than its
// cgroup CPU quota rounded up, at least 1.
unsigned usableCpuCount();

}  // namespace site
