/*
 * Lifts the process's soft descriptor limit to its hard one, leaving the hard limit untouched.
 */
#include "server/descriptor_limit.hpp"

#include <sys/resource.h>

namespace site {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace site
