/*
 * Lowers the soft descriptor limit to several starting points and checks that raiseDescriptorLimit
 * lifts it to the hard limit, which must stay unchanged.
 */
#include "server/descriptor_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(RaiseDescriptorLimit, SoftLimitRisesToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct {
    const char* name;
    rlim_t soft;
  } cases[] = {{"far below", 64}, {"one below", original.rlim_max - 1}, {"already there", original.rlim_max}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hard limit is kept as it was, because a process without privileges could not raise it
    // again for the next case.
    rlimit start{c.soft, original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
    raiseDescriptorLimit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(now.rlim_max, original.rlim_max);
  }
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace site
