// ClientConnection's socket I/O through its read and write buffers.
#include "server/transport/client_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "server/runtime/kernel_calls.hpp"

namespace site {

// Moves bytes between one non-blocking socket and the connection's read and write buffers. A read
// tries recv first and suspends only when that would block; new bytes land at readEnd_, limited by
// the free room and by readAllowance_. Outgoing parts gather in the write buffer while they fit;
// otherwise the buffered bytes go out ahead of them, which keeps the response in order. The first
// send error stays in writeFailure_, and writeParts and flush report it from then on instead of
// sending.
Task<std::error_code> ClientConnection::readMore() {
  if (std::optional<std::error_code> now = readMoreNow()) co_return *now;
  // readMoreNow has already reset or compacted the buffer, and a blocked attempt changes neither
  // readEnd_ nor readAllowance_, so the same target and limit still hold here.
  auto [error, got] = co_await receive(readBuffer_.data() + readEnd_, std::min(readBuffer_.size() - readEnd_, readAllowance_));
  readEnd_ += got;
  if (readAllowance_ != SIZE_MAX) readAllowance_ -= got;
  co_return got > 0 ? std::error_code{} : error;
}

// nullopt means the call would block; an engaged result is final, and an empty error code in it
// means bytes arrived. Needs free room and a non-zero allowance: a recv of 0 bytes returns 0,
// which reads as endOfStream.
std::optional<std::error_code> ClientConnection::readMoreNow() {
  if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
  // Moves bytes only once the end is reached: with 1000 of 4096 used up, the other 3096 go to the
  // front and 1000 become free. Views taken earlier from buffered() no longer match after this.
  if (readEnd_ == readBuffer_.size()) compactReadBuffer();
  std::size_t want = std::min(readBuffer_.size() - readEnd_, readAllowance_);
  for (;;) {
    ssize_t got = kernel::recv(socket_.native(), readBuffer_.data() + readEnd_, want, 0);
    readFilled_ = got > 0 && static_cast<std::size_t>(got) == want;
    if (got > 0) {
      readEnd_ += static_cast<std::size_t>(got);
      // SIZE_MAX stands for no limit and is never counted down. With an allowance of 100, a read
      // of 60 leaves 40 for the next.
      if (readAllowance_ != SIZE_MAX) readAllowance_ -= static_cast<std::size_t>(got);
      return std::error_code{};
    }
    if (got == 0) return make_error_code(TransportError::endOfStream);
    int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return std::nullopt;
    return std::error_code(code, std::system_category());
  }
}

// The socket is non-blocking: calls go straight to the kernel, and the
// coroutine waits for readiness only when the kernel has nothing, so a
// request that is already there costs no trip through the event loop.
Task<std::pair<std::error_code, std::size_t>> ClientConnection::receive(char* data, std::size_t size) {
  for (;;) {
    ssize_t got = kernel::recv(socket_.native(), data, size, 0);
    readFilled_ = got > 0 && static_cast<std::size_t>(got) == size;
    if (got > 0) co_return std::pair{std::error_code{}, static_cast<std::size_t>(got)};
    if (got == 0) co_return std::pair{make_error_code(TransportError::endOfStream), std::size_t{0}};
    int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK)
      co_return std::pair{std::error_code(code, std::system_category()), std::size_t{0}};
    // Waking proves nothing about data, so the loop calls recv again and may wait once more.
    if (std::error_code error = co_await socket_.waitReadable()) co_return std::pair{error, std::size_t{0}};
  }
}

// Takes at most maxWriteParts + 1 non-empty parts, the size of the iovec array. The bytes behind
// the views must stay in place until the task ends, since it may suspend between sends.
Task<std::error_code> ClientConnection::sendAll(std::span<const std::string_view> parts, int flags) {
  std::array<iovec, maxWriteParts + 1> vectors{};
  std::size_t count = 0;
  for (std::string_view part : parts)
    if (!part.empty() && count < vectors.size()) vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  std::size_t first = 0;
  while (first < count) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    message.msg_iovlen = count - first;
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE result instead of a SIGPIPE for the
    // process.
    ssize_t sent = kernel::sendmsg(socket_.native(), &message, MSG_NOSIGNAL | flags);
    if (sent < 0) {
      int code = errno;
      if (code == EINTR) continue;
      if (code != EAGAIN && code != EWOULDBLOCK) co_return std::error_code(code, std::system_category());
      if (std::error_code error = co_await socket_.waitWritable()) co_return error;
      continue;
    }
    heldBack_ = (flags & MSG_MORE) != 0;
    // A send may stop inside a part: with parts of 100 and 4000 bytes and 1100 sent, the first is
    // passed over and the second resumes 1000 bytes in, with 3000 left.
    auto left = static_cast<std::size_t>(sent);
    while (first < count && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  co_return std::error_code{};
}

Task<std::error_code> ClientConnection::write(std::array<std::string_view, 3> parts) {
  if (writeNow(parts)) co_return writeFailure_;
  std::string_view all[] = {std::string_view(writeBuffer_.data(), writeLength_), parts[0], parts[1], parts[2]};
  // The send still reads these bytes from the buffer, so nothing may be appended until it
  // finishes.
  writeLength_ = 0;
  std::error_code error = co_await sendAll(all);
  if (error) recordWriteFailure(error);
  co_return writeFailure_;
}

Task<std::error_code> ClientConnection::writeParts(std::span<const std::string_view> parts, bool moreFollows) {
  if (writeFailure_) co_return writeFailure_;
  if (parts.size() > maxWriteParts) {
    // Never reached by the response code; keeps the iovec array bounded.
    for (std::size_t i = 0; i < parts.size(); i += maxWriteParts)
      if (std::error_code error = co_await writeParts(parts.subspan(i, std::min(maxWriteParts, parts.size() - i)), moreFollows))
        co_return error;
    co_return writeFailure_;
  }
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  // With 3900 of 4096 bytes buffered, parts totalling 196 are only copied in; 197 send everything.
  if (total <= writeBuffer_.size() - writeLength_) {
    for (std::string_view part : parts) tryAppend(part);
    co_return std::error_code{};
  }
  std::array<std::string_view, maxWriteParts + 1> all;
  all[0] = std::string_view(writeBuffer_.data(), writeLength_);
  std::copy(parts.begin(), parts.end(), all.begin() + 1);
  writeLength_ = 0;
  std::error_code error = co_await sendAll(std::span(all.data(), parts.size() + 1), moreFollows ? MSG_MORE : 0);
  if (error) recordWriteFailure(error);
  co_return writeFailure_;
}

// True means finished, whether sent or failed, with the outcome in writeFailure_; false means the
// socket is full and unsent bytes remain. After an earlier failure the buffered bytes are dropped.
bool ClientConnection::flushNow(bool moreFollows) {
  if (writeLength_ == 0 || writeFailure_) {
    writeLength_ = 0;
    return true;
  }
  const int flags = MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
  std::size_t sent = 0;
  while (sent < writeLength_) {
    ssize_t n = kernel::send(socket_.native(), writeBuffer_.data() + sent, writeLength_ - sent, flags);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      heldBack_ = moreFollows;
      continue;
    }
    int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      // What the kernel did not take waits at the front for flush.
      if (sent > 0) std::memmove(writeBuffer_.data(), writeBuffer_.data() + sent, writeLength_ - sent);
      // If 1500 of 4000 bytes were taken, the remaining 2500 now start at offset 0, where flush
      // expects them.
      writeLength_ -= sent;
      return false;
    }
    writeLength_ = 0;
    recordWriteFailure(std::error_code(code, std::system_category()));
    return true;
  }
  writeLength_ = 0;
  return true;
}

Task<std::error_code> ClientConnection::flush(bool moreFollows) {
  if (flushNow(moreFollows)) co_return writeFailure_;
  std::size_t length = std::exchange(writeLength_, 0);
  std::string_view parts[] = {std::string_view(writeBuffer_.data(), length)};
  std::error_code error = co_await sendAll(parts, moreFollows ? MSG_MORE : 0);
  if (error) recordWriteFailure(error);
  co_return writeFailure_;
}

}  // namespace site
