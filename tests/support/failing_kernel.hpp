#pragma once

// A test seam over the kernel calls of a connection (site::kernel, which
// makes them through syscall(2)): while armed on a thread, the n-th read or
// write of a socket or file made there fails with the given error number.
// Linked into a test binary that uses it, its syscall serves that binary.

#include <cstddef>

namespace site::testing {

class FailingKernel {
 public:
  // Arms the calling thread: its `failAt`-th call of recvfrom, sendto,
  // sendmsg or read from now on fails with `error`; with 0 none fails and
  // the calls are only counted.
  FailingKernel(std::size_t failAt, int error);
  ~FailingKernel();
  FailingKernel(const FailingKernel&) = delete;
  FailingKernel& operator=(const FailingKernel&) = delete;

  std::size_t count() const;
};

}  // namespace site::testing
