#include "server/runtime/memory_limit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

// The fourth field is the part of the hierarchy that is mounted and the fifth is where. Here the
// whole tree is mounted, so cgroup /app is found at /sys/fs/cgroup/app.
constexpr const char* unifiedMount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid host: the memory controller in v1, the unified tree without it.
constexpr const char* hybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Each line is id:controllers:path. The memory controller puts the process in /pod/app, while the
// line without controller names belongs to the unified tree.
constexpr const char* hybridCgroups = "4:memory:/pod/app\n1:cpu:/\n0::/\n";
// 2^63 - 4096, the largest signed 64-bit value rounded down to a 4096-byte page; v1 has no word
// like "max" and shows this number instead.
constexpr const char* v1NoLimit = "9223372036854771712\n";

using Files = std::vector<std::pair<const char*, std::string>>;

struct Case {
  const char* name;
  Files files;
  std::optional<std::uint64_t> limit;
};

// Each call gets a directory of its own, so a case can't see files left by an earlier one. The
// number is copied out before the directory goes.
std::optional<std::uint64_t> limitIn(const Files& files) {
  testing::TempDir root;
  // The paths have no leading slash, so that they land below the temporary root.
  for (const auto& [path, content] : files) root.write(path, content);
  auto limit = MemoryLimit::ofCgroup(root.path().string());
  return limit ? std::optional(limit->limitBytes()) : std::nullopt;
}

// The smallest limit on the way from the own cgroup upwards counts: with "max" in /pod/app and
// 134217728 in /pod the answer is 134217728. A garbled file on that way voids the whole answer, so
// an empty line in /pod discards the 50331648 of /pod/app. A missing file voids it for the own
// cgroup, but not for an ancestor: "v2 own limit" has no memory.max at the mount's root.
TEST(MemoryLimit, ReadsTheSmallestLimitOrGivesNothing) {
  const Case cases[] = {
      {"v2 own limit",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/memory.max", "50331648\n"}},
       50331648},
      {"v2 max", {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
                  {"sys/fs/cgroup/app/memory.max", "max\n"}},
       std::nullopt},
      {"v2 a parent's smaller limit wins",
       {{"proc/self/cgroup", "0::/pod/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/pod/memory.max", "134217728\n"}, {"sys/fs/cgroup/pod/app/memory.max", "max\n"}},
       134217728},
      {"v2 inside a container: the mount's root is the own cgroup",
       {{"proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"proc/self/mountinfo", "900 800 0:26 /kubepods/pod1/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/memory.max", "134217728\n"}},
       134217728},
      {"v2 controller off, no v1 memory hierarchy",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/cgroup.procs", "1\n"}},
       std::nullopt},
      {"v1 on a hybrid host",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/memory/pod/app/memory.limit_in_bytes", "50331648\n"},
        {"sys/fs/cgroup/memory/pod/memory.limit_in_bytes", v1NoLimit},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1NoLimit}},
       50331648},
      {"v1 parent's limit",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/memory/pod/app/memory.limit_in_bytes", v1NoLimit},
        {"sys/fs/cgroup/memory/pod/memory.limit_in_bytes", "134217728\n"}},
       134217728},
      {"v1 no limit anywhere",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/memory/pod/app/memory.limit_in_bytes", v1NoLimit},
        {"sys/fs/cgroup/memory/pod/memory.limit_in_bytes", v1NoLimit},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1NoLimit}},
       std::nullopt},
      {"v1 own cgroup has no file",
       {{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
        {"sys/fs/cgroup/memory/memory.limit_in_bytes", "50331648\n"}},
       std::nullopt},
      {"garbled own limit",
       {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/app/memory.max", "48M\n"}},
       std::nullopt},
      {"garbled parent",
       {{"proc/self/cgroup", "0::/pod/app\n"}, {"proc/self/mountinfo", unifiedMount},
        {"sys/fs/cgroup/pod/memory.max", "\n"}, {"sys/fs/cgroup/pod/app/memory.max", "50331648\n"}},
       std::nullopt},
      {"no /proc/self/cgroup", {{"proc/self/mountinfo", unifiedMount}, {"sys/fs/cgroup/memory.max", "1\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limitIn(c.files), c.limit);
  }
}

struct UseCase {
  const char* name;
  Files files;
  // Empty when the limit was found but the use could not be worked out.
  std::optional<std::uint64_t> use;
};

// The use leaves out the file pages, which the kernel drops before it kills.
TEST(MemoryLimit, ReadsTheUseLessTheFilePages) {
  // Both sets carry a limit because ofCgroup must give an object before readUse can be called on
  // it.
  const Files v2{{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", unifiedMount},
                 {"sys/fs/cgroup/app/memory.max", "50331648\n"}};
  const Files v1{{"proc/self/cgroup", hybridCgroups}, {"proc/self/mountinfo", hybridMounts},
                 {"sys/fs/cgroup/memory/pod/app/memory.limit_in_bytes", "50331648\n"},
                 {"sys/fs/cgroup/memory/pod/memory.limit_in_bytes", v1NoLimit}};
  // The file pages come to 700, inactive 500 plus active 200, so a counter of 2000 leaves a use of
  // 1300. The anon and kernel lines play no part.
  const std::string v2Stat = "anon 1000\nfile 700\nkernel 10\nactive_anon 900\ninactive_file 500\nactive_file 200\n";
  // v1 gives the cgroup's own and, as total_, its subtree's: the latter counts.
  const std::string v1Stat = "cache 1\ninactive_file 1\nactive_file 1\ntotal_cache 700\ntotal_inactive_file 450\n"
                             "total_active_file 250\n";
  // Takes the files by value, so each case extends its own copy and v2 and v1 stay as they are for
  // the next.
  auto with = [](Files files, std::pair<const char*, std::string> a, std::pair<const char*, std::string> b) {
    files.push_back(std::move(a));
    files.push_back(std::move(b));
    return files;
  };
  // With the counter at 100 and 700 of file pages the use stops at 0; an unsigned subtraction
  // would wrap to a huge number. In the v1 case, counting the cgroup's own lines of 1 in place of
  // the total_ ones would leave 1998 or more. Missing or garbled figures give no value, which
  // differs from a use of 0.
  const UseCase cases[] = {
      {"v2", with(v2, {"sys/fs/cgroup/app/memory.current", "2000\n"}, {"sys/fs/cgroup/app/memory.stat", v2Stat}),
       1300},
      {"v1", with(v1, {"sys/fs/cgroup/memory/pod/app/memory.usage_in_bytes", "2000\n"},
                  {"sys/fs/cgroup/memory/pod/app/memory.stat", v1Stat}),
       1300},
      {"file pages beyond the counter", with(v2, {"sys/fs/cgroup/app/memory.current", "100\n"},
                                             {"sys/fs/cgroup/app/memory.stat", v2Stat}),
       0},
      {"no statistics", with(v2, {"sys/fs/cgroup/app/memory.current", "2000\n"}, {"sys/fs/cgroup/app/x", ""}),
       std::nullopt},
      {"garbled counter", with(v2, {"sys/fs/cgroup/app/memory.current", "lots\n"},
                               {"sys/fs/cgroup/app/memory.stat", v2Stat}),
       std::nullopt},
      {"garbled statistic", with(v2, {"sys/fs/cgroup/app/memory.current", "2000\n"},
                                 {"sys/fs/cgroup/app/memory.stat", "inactive_file x\n"}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    for (const auto& [path, content] : c.files) root.write(path, content);
    auto limit = MemoryLimit::ofCgroup(root.path().string());
    // Ends the test here if no limit was found, before the line below dereferences it.
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->readUse(), c.use);
  }
}

// Pins the order resume < pause < limit and not the distances. The gap between the two marks keeps
// a use that hovers around one value from pausing and resuming in turn.
TEST(MemoryLimit, PausesBelowTheLimitAndResumesLower) {
  testing::TempDir root;
  // The process is in the root cgroup, so memory.max lies directly at the mount point.
  root.write("proc/self/cgroup", "0::/\n");
  root.write("proc/self/mountinfo", unifiedMount);
  root.write("sys/fs/cgroup/memory.max", "50331648\n");
  auto limit = MemoryLimit::ofCgroup(root.path().string());
  ASSERT_TRUE(limit);
  EXPECT_LT(limit->pauseMark(), limit->limitBytes());
  EXPECT_LT(limit->resumeMark(), limit->pauseMark());
}

}  // namespace
}  // namespace site
