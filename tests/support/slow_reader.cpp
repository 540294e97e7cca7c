/*
 * Connects to a loopback port and gathers what arrives in `received`, which grows from call to
 * call and is not reset. The waits for a marker, a head or a size all go through the predicate
 * form of readUntil, the one place that polls and receives. A failed connect shows up only when
 * send returns false.
 */
#include "tests/support/slow_reader.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace site::testing {

SlowReader::SlowReader(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before the connect, so the window is small from the start.
  int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

SlowReader::~SlowReader() { ::close(fd_); }

bool SlowReader::send(std::string_view bytes) {
  return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool SlowReader::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds idle) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(received)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{fd_, POLLIN, 0};
    // Waits for the shorter of the two: with 3000 ms left and an idle limit of 5000 ms, the poll
    // gets 3000.
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(std::min(left, idle).count())) <= 0) return false;
    char buffer[65536];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // A receive error counts as a close too.
    if (got <= 0) {
      closed = true;
      return true;
    }
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool SlowReader::readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  std::size_t searched = 0;  // where the marker may still start
  auto found = [&](const std::string& bytes) {
    if (marker.empty()) return false;
    if (bytes.find(marker, searched) != std::string::npos) return true;
    // A marker may be split between reads. With 10 bytes held and a marker of 4, the search
    // resumes at 7, keeping the last 3 bytes in play.
    if (bytes.size() >= marker.size()) searched = bytes.size() - marker.size() + 1;
    return false;
  };
  if (!readUntil(found, timeout, timeout)) return false;
  // The wait also succeeds on a close, so the marker is looked for again.
  return marker.empty() ? closed : received.find(marker, searched) != std::string::npos;
}

bool SlowReader::readHead() {
  return readUntil([](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }, 5s) &&
         !closed;
}

bool SlowReader::readAtLeast(std::size_t size) {
  return readUntil([size](const std::string& bytes) { return bytes.size() >= size; }, 30s);
}

}  // namespace site::testing
