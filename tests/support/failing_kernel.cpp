#include "tests/support/failing_kernel.hpp"

#include <dlfcn.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>

namespace site::testing {
namespace {

struct ThreadState {
  bool armed = false;
  std::size_t failAt = 0;
  int error = 0;
  std::size_t count = 0;
};

thread_local ThreadState state;

bool counted(long number) {
  return number == SYS_recvfrom || number == SYS_sendto || number == SYS_sendmsg || number == SYS_read;
}

}  // namespace

FailingKernel::FailingKernel(std::size_t failAt, int error) { state = ThreadState{true, failAt, error, 0}; }
FailingKernel::~FailingKernel() { state.armed = false; }
std::size_t FailingKernel::count() const { return state.count; }

}  // namespace site::testing

// Takes the place of the C library's syscall in this binary, and passes
// every call on to it with six arguments, as the kernel takes them: a call
// with fewer leaves the rest to be read from registers and the caller's
// stack, which the address sanitizer would take for an overflow.
extern "C" __attribute__((no_sanitize("address"))) long syscall(long number, ...) {
  using site::testing::state;
  if (state.armed && site::testing::counted(number)) {
    ++state.count;
    if (state.count == state.failAt) {
      errno = state.error;
      return -1;
    }
  }
  using Real = long (*)(long, ...);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "syscall"));
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
