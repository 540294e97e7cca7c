/*
 * Builds a non-blocking socket pair, gives one end to a ConnectionStream and plays the peer on the
 * other with plain socket calls.
 */
#include "tests/support/stream_pair.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace site::testing {
namespace {

std::array<int, 2> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

}  // namespace

// The initialisers run in the order of declaration, and stream_ needs both worker_ and fds_ before
// it.
StreamPair::StreamPair() : fds_(socketPair()), stream_(worker_, fds_[0]) {}

StreamPair::~StreamPair() { ::close(fds_[1]); }

void StreamPair::send(std::string_view bytes) const {
  // The socket doesn't block, so a full buffer shows as a short count or -1; both throw.
  if (::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("the peer's bytes did not fit the socket");
}

std::string StreamPair::receiveAvailable() const {
  std::string got;
  char bytes[65536];
  for (;;) {
    ssize_t n = ::recv(fds_[1], bytes, sizeof bytes, 0);
    // Ends on -1 when nothing is waiting and on 0 after the stream's end has closed.
    if (n <= 0) return got;
    got.append(bytes, static_cast<std::size_t>(n));
  }
}

void StreamPair::shrinkSendBuffer(int bytes) const {
  ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void StreamPair::endPeerSending() const { ::shutdown(fds_[1], SHUT_WR); }

}  // namespace site::testing
