#include "server/runtime/connection_socket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace site {
namespace {

constexpr std::uint32_t readEvents = EPOLLIN | EPOLLRDHUP;
// An error or hang-up ends a wait of either kind: the call that follows
// reports it.
constexpr std::uint32_t endEvents = EPOLLERR | EPOLLHUP;

}  // namespace

bool ConnectionSocket::startWait(std::uint8_t interest, std::error_code& error) {
  if (fd_ < 0) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return true;
  }
  if (!joined_) {
    // Writes are watched only once one has had to wait: a socket whose send
    // buffer never fills costs no event per acknowledgement.
    std::uint32_t events = readEvents | (interest == writable ? EPOLLOUT : 0u);
    if (int code = loop_.add(fd_, events, *this)) {
      error = std::error_code(code, std::system_category());
      return true;
    }
    joined_ = true;
    watchingWrites_ = interest == writable;
    return false;
  }
  if (interest == writable && !watchingWrites_) {
    if (int code = loop_.modify(fd_, readEvents | EPOLLOUT, *this)) {
      error = std::error_code(code, std::system_category());
      return true;
    }
    watchingWrites_ = true;
    // Adding the interest reports the state as it is now.
    return false;
  }
  if ((seen_ & interest) != 0) {
    seen_ &= static_cast<std::uint8_t>(~interest);
    return true;
  }
  // Once the peer has ended its side, the end stays there to be read but no
  // new edge will report it: a read that took the last bytes before it
  // leaves it behind. Every later wait ends at once.
  return (ended_ & interest) != 0;
}

void ConnectionSocket::onReadiness(std::uint32_t events) {
  std::uint8_t ready = 0;
  if ((events & (readEvents | endEvents)) != 0) ready |= readable;
  if ((events & (EPOLLOUT | endEvents)) != 0) ready |= writable;
  if ((ready & readable) != 0) drained_ = false;
  if ((events & endEvents) != 0) ended_ |= readable | writable;
  else if ((events & EPOLLRDHUP) != 0) ended_ |= readable;
  if (waiter_ && (ready & waitingFor_) != 0) {
    seen_ |= static_cast<std::uint8_t>(ready & ~waitingFor_);
    waitingFor_ = 0;
    loop_.schedule(std::exchange(waiter_, {}));
    return;
  }
  seen_ |= ready;
}

void ConnectionSocket::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void ConnectionSocket::close() {
  if (fd_ < 0) return;
  // Closing the descriptor takes it out of the readiness set; there is no
  // other descriptor for the same socket.
  ::close(fd_);
  fd_ = -1;
  joined_ = false;
  if (waiter_) {
    waitingFor_ = 0;
    waitResult_ = std::make_error_code(std::errc::operation_canceled);
    loop_.schedule(std::exchange(waiter_, {}));
  }
}

}  // namespace site
