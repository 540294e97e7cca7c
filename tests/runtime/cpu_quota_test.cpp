/*
 * Checks how a CPU limit is worked out from cgroup files, for both cgroup v2 and v1. Most tests
 * write a small copy of the proc and sys trees below a temporary directory and pass that directory
 * to cgroupCpuQuota as the root, so the result depends on the written files and not on the
 * machine. One table holds well-formed and incomplete trees with their expected results, and a
 * second test feeds in malformed values, which must give no quota instead of a wrong one. The last
 * test runs usableCpuCount on the real machine, so it can check only bounds.
 */
#include "server/runtime/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

// mountinfo lines as the kernel writes them: a host's cgroup2 mount, a hybrid
// host's v1 cpu hierarchy, and a container's, whose root is its own cgroup.
constexpr const char* unifiedMount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The cgroup2 mount is present here too, but the v1 cases put the cpu files only below the
// cpu,cpuacct mount. The controllers stand in the last field, where cpuset must not be mistaken
// for cpu.
constexpr const char* hybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Each line is id:controllers:path. The cpuset line comes first on purpose: a match on the mere
// prefix "cpu" would take its path / instead of /app, and miss the quota.
constexpr const char* hybridCgroups = "4:cpuset:/\n2:cpu,cpuacct:/app\n0::/app\n";

// File paths have no leading slash because they are created below the test's own root.
struct Case {
  const char* name;
  std::vector<std::pair<const char*, std::string>> files;
  // Whole CPUs, rounded up: 150000 / 100000 is 1.5 and gives 2. Empty means no limit was found,
  // which differs from a limit of any size.
  std::optional<unsigned> expected;
};

TEST(CgroupCpuQuota, ReadsTheLimitOrGivesNothing) {
  const Case cases[] = {
      {"v2 quota rounded up",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2 whole CPU",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
       1},
      {"v2 half a CPU is one",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/cpu.max", "50000 100000\n"}},
       1},
      {"v2 max",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 parent's smaller limit wins",
       {{"proc/self/cgroup", "0::/pod/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/pod/cpu.max", "200000 100000\n"}, {"sys/fs/cgroup/pod/app/cpu.max", "max 100000\n"}},
       2},
      {"v2 inside a container: the mount's root is the own cgroup",
       {{"proc/self/cgroup", "0::/machine.slice/libpod-1.scope\n"},
        {"proc/self/mountinfo", "900 800 0:26 /machine.slice/libpod-1.scope /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       3},
      {"v2 with cgroup namespace",
       {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", unifiedMount}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"v2 controller off and no v1 cpu hierarchy",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/cgroup.procs", "1\n"}},
       std::nullopt},
      {"v1 quota on a hybrid host",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 -1",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 inside a container, mount point with an escaped space",
       {{"proc/self/cgroup", "3:cpu:/machine.slice/libpod-1.scope\n"},
        {"proc/self/mountinfo", "900 800 0:33 /machine.slice/libpod-1.scope /sys/fs/cgroup/my\\040cpu ro - cgroup "
                                "cgroup rw,cpu\n"},
        {"sys/fs/cgroup/my cpu/cpu.cfs_quota_us", "100000\n"}, {"sys/fs/cgroup/my cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"missing cgroup file", {{"proc/self/mountinfo", unifiedMount}, {"sys/fs/cgroup/app/cpu.max", "1 1\n"}},
       std::nullopt},
      {"missing mountinfo", {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/cpu.max", "1 1\n"}}, std::nullopt},
      {"v1 period missing",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "100000\n"}},
       std::nullopt},
      {"v1 own cgroup has no files",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"cgroup outside the mount's root",
       {{"proc/self/cgroup", "0::/other\n"},
        {"proc/self/mountinfo", "900 800 0:26 /machine.slice /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Expectations don't end the loop, so a failure needs the case's name to be traced.
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's files from completing another's tree.
    testing::TempDir root;
    for (const auto& [path, content] : c.files) root.write(path, content);
    EXPECT_EQ(cgroupCpuQuota(root.path().string()), c.expected);
  }
}

TEST(CgroupCpuQuota, GarbledFilesGiveNothing) {
  // Each text breaks one rule: two fields, whole numbers, both above zero. Reading only the
  // leading digits of "5e4" would yield 5 / 100000, rounded up to 1, so the entire field has to be
  // a number.
  const char* cpuMax[] = {"", "lots 100000\n", "50000\n", "50000 0\n", "0 100000\n", "-5 100000\n", "50000 100000 1\n",
                          "5e4 100000\n"};
  for (const char* text : cpuMax) {
    SCOPED_TRACE(text);
    testing::TempDir root;
    root.write("proc/self/cgroup", "0::/app\n");
    root.write("proc/self/mountinfo", unifiedMount);
    root.write("sys/fs/cgroup/app/cpu.max", text);
    EXPECT_EQ(cgroupCpuQuota(root.path().string()), std::nullopt);
  }
  // Pairs of quota and period. Of the negative quotas only -1 is the kernel's way to say "no
  // limit"; -2 is malformed, though both end in no quota.
  const std::pair<const char*, const char*> v1[] = {{"abc\n", "100000\n"}, {"100000\n", "0\n"}, {"-2\n", "100000\n"},
                                                    {"100000\n", ""}};
  for (const auto& [quota, period] : v1) {
    SCOPED_TRACE(std::string(quota) + "/" + period);
    testing::TempDir root;
    root.write("proc/self/cgroup", hybridCgroups);
    root.write("proc/self/mountinfo", hybridMounts);
    root.write("sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", quota);
    root.write("sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", period);
    EXPECT_EQ(cgroupCpuQuota(root.path().string()), std::nullopt);
  }
  {
    SCOPED_TRACE("unreadable: a directory");
    testing::TempDir root;
    root.write("proc/self/cgroup", "0::/app\n");
    root.write("proc/self/mountinfo", unifiedMount);
    // Opening a directory for reading succeeds on Linux and the read then fails, so this reaches a
    // different failure than a missing file does.
    root.mkdir("sys/fs/cgroup/app/cpu.max");
    EXPECT_EQ(cgroupCpuQuota(root.path().string()), std::nullopt);
  }
  // A garbled parent is as good as a garbled own cgroup.
  testing::TempDir root;
  root.write("proc/self/cgroup", "0::/pod/app\n");
  root.write("proc/self/mountinfo", unifiedMount);
  root.write("sys/fs/cgroup/pod/cpu.max", "garbage\n");
  // Valid by itself and worth 1 CPU, so an empty result can come only from the parent's file.
  root.write("sys/fs/cgroup/pod/app/cpu.max", "100000 100000\n");
  EXPECT_EQ(cgroupCpuQuota(root.path().string()), std::nullopt);
}

TEST(UsableCpuCount, NeverMoreThanTheQuotaNorTheMask) {
  unsigned count = usableCpuCount();
  EXPECT_GE(count, 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call fails if the kernel's mask doesn't fit the set, and
  // the comparison below would then have no meaning, hence the assertion.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(count, static_cast<unsigned>(CPU_COUNT(&set)));
  // Without a quota on this machine, only the affinity mask bounds the count.
  if (auto quota = cgroupCpuQuota()) {
    EXPECT_LE(count, *quota);
  }
}

}  // namespace
}  // namespace site
