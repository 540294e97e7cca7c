#pragma once

// The buffered socket of one connection: its read and write buffers and
// the steps that fill and drain them. The connection loop reads request
// heads through it, the request body reads through it, and the response
// writes through it; nothing else touches the socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "server/http/response_head.hpp"
#include "server/transport/transport_error.hpp"
#include "server/runtime/connection_socket.hpp"
#include "server/runtime/pooled_buffer.hpp"
#include "server/runtime/step.hpp"
#include "server/runtime/task.hpp"
#include "server/transport/send_policy.hpp"
#include "server/transport/worker_context.hpp"

namespace site {

// A rule of the stream broken by its caller, a fault of the program: it
// ends the process with `what` rather than send or free bytes it does not own.
[[noreturn]] void brokenRule(const char* what);

// It holds its 4096-byte read and write buffers only while a request is
// being read or answered, and only those that hold something while it waits
// for the socket: an idle connection waits for readability with no buffer at
// all.
class ConnectionStream {
 public:
  using MoreFollows = sendPolicy::MoreFollows;

  // Takes ownership of `fd`, a non-blocking socket.
  ConnectionStream(WorkerContext& worker, int fd) : worker_(worker), socket_(worker.loop(), fd) {}
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  ConnectionSocket& socket() { return socket_; }
  WorkerContext& worker() { return worker_; }

  // The read buffer is taken for a request, the write buffer for its
  // answer; each is given back while the connection waits with it empty.
  void takeReadBuffer() {
    if (!readBuffer_) readBuffer_ = PooledBuffer::take(connectionBufferSize);
  }
  void releaseBuffers() {
    if (bufferInFlight_) [[unlikely]] brokenRule("a release while the buffer's bytes are being sent");
    releaseEmptyReadBuffer();
    if (writeLength_ == 0) writeBuffer_.release();
  }

  // Read side: the bytes read but not yet used.
  std::string_view buffered() const { return {readBuffer_.data() + readStart_, readEnd_ - readStart_}; }
  void consume(std::size_t count) {
    readStart_ += count;
    if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
  }
  // Reads at least one more byte into the buffer; TransportError::endOfStream
  // at the end of the stream.
  Step<std::error_code> readMore();
  // One read of what the kernel holds: nullopt when it holds nothing yet.
  std::optional<std::error_code> tryRead();
  // Reads at most `size` bytes into `data`, waiting for some; for a head
  // larger than the read buffer.
  Task<std::pair<std::error_code, std::size_t>> receive(char* data, std::size_t size);
  // What reads may still take from the socket (all there is by default).
  std::size_t readAllowance() const { return readAllowance_; }
  void setReadAllowance(std::size_t bytes) { readAllowance_ = bytes; }
  // The read buffer's size, and whether it is full of unused bytes.
  std::size_t readBufferSize() const { return readBuffer_.size(); }
  bool readBufferFull() const { return readStart_ == 0 && readEnd_ == readBuffer_.size(); }
  // Moves the unused bytes to the front of the buffer.
  void compactReadBuffer() {
    if (readStart_ == 0) return;
    std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_, readEnd_ - readStart_);
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
  // Makes `bytes` (which fit the buffer) the only unused ones.
  void replaceBuffered(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(readBuffer_.data(), bytes.data(), bytes.size());
    readStart_ = 0;
    readEnd_ = bytes.size();
  }

  // Write side: every byte of a response passes the write buffer.
  // The free end of the write buffer; appended() then counts what was put there.
  HeadRoom writeRoom() {
    if (bufferInFlight_) [[unlikely]] brokenRule("a head written while the buffer's bytes are being sent");
    takeWriteBuffer();
    return HeadRoom{writeBuffer_.data() + writeLength_, writeBuffer_.size() - writeLength_};
  }
  void appended(std::size_t size) { writeLength_ += size; }
  // Writes the parts after whatever the buffer holds: parts that fit are
  // only buffered, others go out together with the buffer in one call.
  // After a failure of the connection, fails at once with it.
  //
  // `more`, here and in flush: whether the kernel may hold these
  // bytes back to join what comes next (see sendPolicy).
  Step<std::error_code> write(std::span<const std::string_view> parts, MoreFollows more = MoreFollows::no);
  // Sends what the buffer holds.
  Step<std::error_code> flush(MoreFollows more = MoreFollows::no);
  // Whether the buffer holds bytes not yet sent: an answer left for the
  // connection loop to send (sendPolicy::defersAnswer).
  bool holdsUnsent() const { return writeLength_ > 0; }
  // Moves `count` bytes of the file `fd`, from `offset` or else from its
  // position, to the socket inside the kernel; what the buffer holds must
  // have been sent.
  struct FileTransfer {
    std::int64_t sent = 0;
    std::error_code error;
    // The kernel cannot send this descriptor; nothing was sent.
    bool unsupported = false;
  };
  Task<FileTransfer> sendFile(int fd, std::int64_t count, std::optional<std::int64_t> offset = std::nullopt);
  // The first failed socket write of this connection; later writes fail
  // with it at once.
  std::error_code writeFailure() const { return writeFailure_; }
  void recordWriteFailure(std::error_code error) {
    if (!writeFailure_) writeFailure_ = error;
  }
  // Ends the sending side, which sends what the kernel holds back.
  void shutdownSend() {
    socket_.shutdownSend();
    heldBack_ = false;
  }
  // Closes the socket; bytes the kernel holds back are sent first.
  void close();

 private:
  // One call takes a 64 KiB chunked body with its head: the buffer, three
  // parts a chunk and the last chunk (the kernel takes up to 1024).
  static constexpr std::size_t maxWriteParts = 104;

  std::optional<std::error_code> tryReceive(char* data, std::size_t& size);
  // What the one send loop ends with, and the error number of a full socket
  // or a failure.
  struct SendOutcome {
    enum Kind : unsigned char { all, full, failed, ended } kind;
    int code;
  };
  template <typename Attempt, typename Took>
  SendOutcome sendUntilBlocked(Attempt attempt, Took took);
  // Sends the parts, bypassing the buffer, waiting for room as it must.
  Task<std::error_code> sendGathered(std::span<const std::string_view> parts, MoreFollows more);
  // Where a gathered send stands: the next part, and the bytes of it gone.
  struct GatheredPosition {
    std::size_t part = 0;
    std::size_t sent = 0;
  };
  // Sends from `at` on as far as the socket takes, a window of vectors a
  // call (sendPolicy::window). The vectors are this call's own, so that a
  // send that waits keeps none of them in its frame.
  SendOutcome sendWindows(std::span<const std::string_view> parts, GatheredPosition& at, MoreFollows more);
  // A read buffer with nothing unread in it goes back while the answer
  // waits for room in the socket; the next read takes one again.
  void releaseEmptyReadBuffer() {
    if (readStart_ != readEnd_) return;
    readBuffer_.release();
    readStart_ = readEnd_ = 0;
  }
  void takeWriteBuffer() {
    if (!writeBuffer_) writeBuffer_ = PooledBuffer::take(connectionBufferSize);
  }
  std::optional<std::error_code> trySendBuffered(MoreFollows more);
  // What the steps leave to a coroutine when the kernel makes them wait.
  Task<std::error_code> readWhenReadable();
  Task<std::error_code> flushWhenWritable(MoreFollows more);
  // The parts of one write that must wait, held by value. A waiting writer
  // keeps this for as long as its reader is slow, so only the usual few
  // parts are held in place; a long gathered write spills to the vector.
  struct OutgoingParts {
    std::array<std::string_view, 17> few;
    std::vector<std::string_view> many;  // only past `few`
    std::size_t count = 0;
    void add(std::string_view part);
    std::span<const std::string_view> view() const {
      return many.empty() ? std::span<const std::string_view>(few.data(), count)
                          : std::span<const std::string_view>(many);
    }
  };
  Task<std::error_code> sendOutgoing(OutgoingParts outgoing, MoreFollows more);

  WorkerContext& worker_;
  ConnectionSocket socket_;
  PooledBuffer readBuffer_;
  PooledBuffer writeBuffer_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;
  std::size_t writeLength_ = 0;
  std::size_t readAllowance_ = SIZE_MAX;
  std::error_code writeFailure_;
  // The last send let the kernel hold its bytes back for what follows.
  bool heldBack_ = false;
  // The buffer's bytes are being sent by a write that waits for room: the
  // buffer is neither released nor written until they have left.
  bool bufferInFlight_ = false;
};

}  // namespace site
