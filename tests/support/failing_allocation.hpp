#pragma once

// A test seam over the global operator new: while armed on a thread, the
// n-th allocation made there throws std::bad_alloc. Unarmed, and on every
// other thread, operator new only allocates. Linked into a test binary, its
// replacement operator new serves that binary.

#include <cstddef>

namespace site::testing {

class FailingAllocation {
 public:
  // Arms the calling thread: its `failAt`-th allocation from now on fails,
  // and every one after it succeeds again; with 0 none fails and the
  // allocations are only counted.
  explicit FailingAllocation(std::size_t failAt);
  // Disarms the thread.
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Allocations counted so far, the failed one included.
  std::size_t count() const;
  bool failed() const;
};

}  // namespace site::testing
