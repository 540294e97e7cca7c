#pragma once

// The system calls of every request, made through syscall(2). The libc
// wrappers of recv, send, sendmsg, read and epoll_wait are cancellation
// points: in a process with threads each call switches the thread's
// cancellation on and off around the call, at the cost of two more calls.
// No thread of the server is ever cancelled. The system calls are the same
// as the wrappers make, and so are the results, errno included.

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace site::kernel {

// Every argument is passed as a long, the width syscall(2) reads them at.
inline ssize_t recv(int fd, void* data, std::size_t size, int flags) {
  return ::syscall(SYS_recvfrom, long{fd}, data, static_cast<long>(size), long{flags}, nullptr, nullptr);
}

inline ssize_t send(int fd, const void* data, std::size_t size, int flags) {
  return ::syscall(SYS_sendto, long{fd}, data, static_cast<long>(size), long{flags}, nullptr, 0L);
}

inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  return ::syscall(SYS_sendmsg, long{fd}, message, long{flags});
}

inline ssize_t read(int fd, void* data, std::size_t size) {
  return ::syscall(SYS_read, long{fd}, data, static_cast<long>(size));
}

// Through the C library, which picks the calls with 64-bit offsets.
inline ssize_t pread(int fd, void* data, std::size_t size, std::int64_t offset) {
  return ::pread(fd, data, size, static_cast<off_t>(offset));
}

inline ssize_t sendfile(int outFd, int inFd, off_t* offset, std::size_t count) {
  return ::sendfile(outFd, inFd, offset, count);
}

// epoll_pwait with no signal mask is epoll_wait; unlike epoll_wait it exists on
// every architecture (arm64 and riscv64 have only the former).
inline int epollWait(int epollFd, epoll_event* events, int maxEvents, int timeout) {
  return static_cast<int>(::syscall(SYS_epoll_pwait, long{epollFd}, events, long{maxEvents}, long{timeout},
                                    nullptr, 0L));
}

}  // namespace site::kernel
