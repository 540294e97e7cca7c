// The buffered socket I/O of a connection. Each step tries the kernel at
// once and waits for readiness only when the kernel has nothing to give or
// no room to take, so a request that is already there, or an answer that
// fits the socket, costs no trip through the event loop.
#include "server/transport/connection_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "server/runtime/kernel_calls.hpp"
#include "server/transport/send_policy.hpp"

namespace site {
namespace {

bool isSocketFailure(int code) {
  return code == EPIPE || code == ECONNRESET || code == ENOTCONN || code == ETIMEDOUT || code == EHOSTUNREACH ||
         code == ENETUNREACH;
}

}  // namespace

void brokenRule(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The one send loop of the connection, for buffered, gathered and file
// sends alike: `attempt` makes one kernel call; `took(n)` takes in the n
// bytes it sent and says whether more is to go. An interrupted call is made
// again, and so is one after a partial send; a full socket or a failure
// ends the loop with the code, a call that sent nothing with `ended`.
template <typename Attempt, typename Took>
ConnectionStream::SendOutcome ConnectionStream::sendUntilBlocked(Attempt attempt, Took took) {
  for (;;) {
    const ssize_t sent = attempt();
    if (sent > 0) {
      if (!took(static_cast<std::size_t>(sent))) return {SendOutcome::all, 0};
      continue;
    }
    if (sent == 0) return {SendOutcome::ended, 0};
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return {SendOutcome::full, code};
    return {SendOutcome::failed, code};
  }
}

std::optional<std::error_code> ConnectionStream::tryRead() {
  takeReadBuffer();
  if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
  if (readEnd_ == readBuffer_.size()) compactReadBuffer();
  std::size_t want = std::min(readBuffer_.size() - readEnd_, readAllowance_);
  std::optional<std::error_code> outcome = tryReceive(readBuffer_.data() + readEnd_, want);
  if (outcome && !*outcome) {
    readEnd_ += want;
    if (readAllowance_ != SIZE_MAX) readAllowance_ -= want;
  }
  return outcome;
}

// `size` becomes what was read when that is at least one byte. After a
// read that took all the kernel held, nothing is there until the socket
// reports a new edge: no call is made for it.
std::optional<std::error_code> ConnectionStream::tryReceive(char* data, std::size_t& size) {
  if (socket_.drained()) return std::nullopt;
  for (;;) {
    ssize_t got = kernel::recv(socket_.native(), data, size, 0);
    if (got > 0) {
      // A stream socket's read takes all there is up to its size.
      if (static_cast<std::size_t>(got) < size) socket_.noteDrained();
      size = static_cast<std::size_t>(got);
      return std::error_code{};
    }
    if (got == 0) return make_error_code(TransportError::endOfStream);
    int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      socket_.noteDrained();
      return std::nullopt;
    }
    return std::error_code(code, std::system_category());
  }
}

Step<std::error_code> ConnectionStream::readMore() {
  if (std::optional<std::error_code> now = tryRead()) return Step<std::error_code>::done(*now);
  return Step<std::error_code>::waiting(readWhenReadable());
}

Task<std::error_code> ConnectionStream::readWhenReadable() {
  for (;;) {
    if (std::error_code error = co_await socket_.waitReadable()) co_return error;
    if (std::optional<std::error_code> now = tryRead()) co_return *now;
  }
}

Task<std::pair<std::error_code, std::size_t>> ConnectionStream::receive(char* data, std::size_t size) {
  for (;;) {
    std::size_t got = size;
    if (std::optional<std::error_code> outcome = tryReceive(data, got))
      co_return std::pair{*outcome, *outcome ? std::size_t{0} : got};
    if (std::error_code failure = co_await socket_.waitReadable()) co_return std::pair{failure, std::size_t{0}};
  }
}

// Sends every part, however many, and waits for room as it must.
Task<std::error_code> ConnectionStream::sendGathered(std::span<const std::string_view> parts, MoreFollows more) {
  GatheredPosition at;
  for (;;) {
    const SendOutcome outcome = sendWindows(parts, at, more);
    if (outcome.kind == SendOutcome::all) co_return std::error_code{};
    if (outcome.kind == SendOutcome::failed) co_return std::error_code(outcome.code, std::system_category());
    // A slow reader waits here for long.
    releaseEmptyReadBuffer();
    if (std::error_code error = co_await socket_.waitWritable()) co_return error;
  }
}

ConnectionStream::SendOutcome ConnectionStream::sendWindows(std::span<const std::string_view> parts,
                                                            GatheredPosition& at, MoreFollows more) {
  std::array<iovec, maxWriteParts + 1> vectors;
  // The part each vector is the rest of: parts may share their bytes (the
  // same line ending, say), so a vector's address does not tell its part.
  std::array<std::size_t, maxWriteParts + 1> partOf;
  while (at.part < parts.size()) {
    // The window: the rest of the current part, then whole parts.
    std::size_t count = 0;
    std::size_t next = at.part;
    for (; next < parts.size() && count < vectors.size(); ++next) {
      std::string_view part = parts[next];
      if (next == at.part) part.remove_prefix(at.sent);
      if (part.empty()) continue;
      partOf[count] = next;
      vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    if (count == 0) {
      at = {next, 0};
      continue;
    }
    const int windowFlags = sendPolicy::window(next == parts.size(), more) == MoreFollows::yes ? MSG_MORE : 0;
    std::size_t first = 0;
    const SendOutcome outcome = sendUntilBlocked(
        [&] {
          msghdr message{};
          message.msg_iov = vectors.data() + first;
          message.msg_iovlen = count - first;
          return kernel::sendmsg(socket_.native(), &message, MSG_NOSIGNAL | windowFlags);
        },
        [&](std::size_t sent) {
          heldBack_ = (windowFlags & MSG_MORE) != 0;
          while (first < count && sent >= vectors[first].iov_len) sent -= vectors[first++].iov_len;
          if (first < count) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + sent;
            vectors[first].iov_len -= sent;
          }
          return first < count;
        });
    // Each vector runs to the end of its part, so what is left of the first
    // one not sent whole tells how much of that part has gone.
    if (first < count) {
      at.part = partOf[first];
      at.sent = parts[at.part].size() - vectors[first].iov_len;
    } else {
      at.part = next;
      at.sent = 0;
    }
    if (outcome.kind != SendOutcome::all) return outcome;
  }
  return {SendOutcome::all, 0};
}

Step<std::error_code> ConnectionStream::write(std::span<const std::string_view> parts, MoreFollows more) {
  if (bufferInFlight_) [[unlikely]] brokenRule("a write while the buffer's bytes are being sent");
  if (writeFailure_) return Step<std::error_code>::done(writeFailure_);
  takeWriteBuffer();
  std::size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  if (total <= writeBuffer_.size() - writeLength_) {
    for (std::string_view part : parts) {
      if (!part.empty()) std::memcpy(writeBuffer_.data() + writeLength_, part.data(), part.size());
      writeLength_ += part.size();
    }
    return Step<std::error_code>::done({});
  }
  // The buffered bytes go first, in the same call as the parts. The list
  // of parts is the coroutine's own: the caller's may be gone before it runs.
  // The buffer's bytes stay its own until they have left.
  OutgoingParts outgoing;
  outgoing.add(std::string_view(writeBuffer_.data(), writeLength_));
  for (std::string_view part : parts) outgoing.add(part);
  bufferInFlight_ = true;
  return Step<std::error_code>::waiting(sendOutgoing(std::move(outgoing), more));
}

void ConnectionStream::OutgoingParts::add(std::string_view part) {
  if (part.empty()) return;
  if (count < few.size()) {
    few[count++] = part;
    return;
  }
  if (many.empty()) many.assign(few.begin(), few.end());
  many.push_back(part);
  ++count;
}

Task<std::error_code> ConnectionStream::sendOutgoing(OutgoingParts outgoing, MoreFollows more) {
  std::error_code error = co_await sendGathered(outgoing.view(), more);
  bufferInFlight_ = false;
  writeLength_ = 0;
  if (error) recordWriteFailure(error);
  co_return writeFailure_;
}

std::optional<std::error_code> ConnectionStream::trySendBuffered(MoreFollows more) {
  if (bufferInFlight_) [[unlikely]] brokenRule("a flush while the buffer's bytes are being sent");
  const bool moreFollows = more == MoreFollows::yes;
  const int flags = MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
  std::size_t sent = 0;
  if (writeLength_ > 0 && !writeFailure_) {
    SendOutcome outcome = sendUntilBlocked(
        [&] { return kernel::send(socket_.native(), writeBuffer_.data() + sent, writeLength_ - sent, flags); },
        [&](std::size_t taken) {
          sent += taken;
          heldBack_ = moreFollows;
          return sent < writeLength_;
        });
    if (outcome.kind == SendOutcome::full) {
      // What the kernel did not take waits at the front of the buffer.
      if (sent > 0) std::memmove(writeBuffer_.data(), writeBuffer_.data() + sent, writeLength_ - sent);
      writeLength_ -= sent;
      return std::nullopt;
    }
    if (outcome.kind == SendOutcome::failed) recordWriteFailure(std::error_code(outcome.code, std::system_category()));
  }
  writeLength_ = 0;
  return writeFailure_;
}

Step<std::error_code> ConnectionStream::flush(MoreFollows more) {
  if (std::optional<std::error_code> now = trySendBuffered(more)) return Step<std::error_code>::done(*now);
  return Step<std::error_code>::waiting(flushWhenWritable(more));
}

Task<std::error_code> ConnectionStream::flushWhenWritable(MoreFollows more) {
  for (;;) {
    releaseEmptyReadBuffer();
    if (std::error_code error = co_await socket_.waitWritable()) {
      writeLength_ = 0;
      recordWriteFailure(error);
      co_return writeFailure_;
    }
    if (std::optional<std::error_code> now = trySendBuffered(more)) co_return *now;
  }
}

void ConnectionStream::close() {
  // Bytes held back in the kernel leave with the shutdown; a close that
  // found unread input would reset them away.
  if (heldBack_) socket_.shutdownSend();
  socket_.close();
}

// The file goes out in slices, giving way to the worker's other ready
// connections after each one (sendPolicy::fileSliceBytes).
Task<ConnectionStream::FileTransfer> ConnectionStream::sendFile(int fd, std::int64_t count,
                                                                std::optional<std::int64_t> offset) {
  FileTransfer transfer;
  // The kernel moves an explicit offset on as it sends.
  off_t position = offset ? static_cast<off_t>(*offset) : 0;
  std::int64_t sinceYield = 0;
  while (transfer.sent < count) {
    if (sinceYield >= sendPolicy::fileSliceBytes) {
      sinceYield = 0;
      co_await worker_.loop().yieldToOthers();
    }
    if (writeFailure_) {
      transfer.error = writeFailure_;
      co_return transfer;
    }
    std::int64_t moved = 0;
    SendOutcome outcome = sendUntilBlocked(
        [&] {
          const std::int64_t left = count - transfer.sent - moved;
          return kernel::sendfile(socket_.native(), fd, offset ? &position : nullptr,
                                  static_cast<std::size_t>(std::min(left, sendPolicy::fileSliceBytes)));
        },
        [&](std::size_t sent) {
          moved += static_cast<std::int64_t>(sent);
          heldBack_ = false;
          return transfer.sent + moved < count && sinceYield + moved < sendPolicy::fileSliceBytes;
        });
    sinceYield += moved;
    transfer.sent += moved;
    if (outcome.kind == SendOutcome::all) continue;
    if (outcome.kind == SendOutcome::ended) co_return transfer;  // the file ended early
    const int code = outcome.code;
    if (outcome.kind == SendOutcome::full) {
      // A slow reader waits here for long: it holds no empty buffer meanwhile.
      releaseBuffers();
      if (std::error_code error = co_await socket_.waitWritable()) {
        recordWriteFailure(error);
        transfer.error = error;
        co_return transfer;
      }
      continue;
    }
    if (transfer.sent == 0 && (code == EINVAL || code == ENOSYS)) {
      transfer.unsupported = true;
      co_return transfer;
    }
    // sendfile takes no MSG_NOSIGNAL: a peer that has gone would raise
    // SIGPIPE, which the server ignores for the whole process (SiteServer),
    // so the transfer fails with EPIPE for this connection alone.
    transfer.error = std::error_code(code, std::system_category());
    if (isSocketFailure(code)) recordWriteFailure(transfer.error);
    co_return transfer;
  }
  co_return transfer;
}

}  // namespace site
