#include "server/transport/connection_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace site {

ConnectionSocket::ConnectionSocket(asio::io_context& context, int fd) : context_(context), fd_(fd) {}

int ConnectionSocket::joinLoop() {
  if (joined_) return 0;
  if (reactor_ == nullptr) {
    reactor_ = &asio::use_service<Reactor>(context_);
    // Makes the loop poll the reactor; asio's own sockets do this when their
    // service is made, and a loop may have none of them.
    reactor_->init_task();
  }
  if (fd_ < 0) return EBADF;
  if (int code = reactor_->register_descriptor(fd_, data_)) {
    reactor_->cleanup_descriptor_data(data_);
    return code;
  }
  joined_ = true;
  return 0;
}

void ConnectionSocket::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void ConnectionSocket::close() {
  if (fd_ < 0) return;
  if (joined_) {
    // Closing the descriptor takes it out of the readiness set; there is
    // no other descriptor for the same socket.
    reactor_->deregister_descriptor(fd_, data_, true);
    reactor_->cleanup_descriptor_data(data_);
    joined_ = false;
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace site
