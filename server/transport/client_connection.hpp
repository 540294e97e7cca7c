#pragma once

// One accepted socket from its first request to its close: the loop that
// reads request heads, has the handler answer each, and closes down. The
// buffered socket I/O it and the responses use is in connection_io.cpp.

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/socket.h>

#include "server/logging/plain_logger.hpp"
#include "server/runtime/pooled_buffer.hpp"
#include "server/runtime/connection_socket.hpp"
#include "server/runtime/event_loop.hpp"
#include "server/runtime/kernel_calls.hpp"
#include "server/runtime/step.hpp"
#include "server/http/request_head.hpp"
#include "server/http/response_head.hpp"
#include "server/http/response_sink.hpp"
#include "server/runtime/task.hpp"
#include "server/http/transport_error.hpp"
#include "server/transport/worker_context.hpp"

namespace site {

class HttpResponse;
class RequestBody;

// Serves one accepted socket until it closes. The socket must be in
// non-blocking mode: reads and writes go straight to the kernel.
// Takes ownership of `fd`, which the loop's thread alone serves.
Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler);
// The same, with the logger that receives the line of a failed handler and,
// when the acceptor already knows it, the peer's address text.
Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                           std::string peerAddress = {});

// One accepted socket and the requests read from it, strictly one after
// another. It holds its 4096-byte read and write buffers only while a
// request is being read or answered: an idle connection waits for
// readability with no buffer at all.
class ClientConnection {
 public:
  ClientConnection(WorkerContext& worker, int fd, PlainLogger& logger);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Serves the socket until it closes. The connection lives in this one
  // coroutine frame, which is all an idle connection holds besides its
  // pending wait.
  static Task<void> run(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                        std::string peerAddress);

  // Read side, for request bodies: the bytes read but not yet used.
  std::string_view buffered() const {
    return {readBuffer_.data() + readStart_, readEnd_ - readStart_};
  }
  void consume(std::size_t count) {
    readStart_ += count;
    if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
  }
  // Reads at least one more byte into the buffer; TransportError::endOfStream at the
  // end of the stream.
  Step<std::error_code> readMore();

  // Write side: every byte of a response passes the write buffer.
  // The free end of the write buffer; appended() then counts what was put there.
  HeadRoom writeRoom() { return HeadRoom{writeBuffer_.data() + writeLength_, writeBuffer_.size() - writeLength_}; }
  void appended(std::size_t size) { writeLength_ += size; }
  // Writes the parts after whatever the buffer holds: parts that fit are
  // only buffered, others go out together with the buffer in one call.
  // After a failure of the connection, fails at once with it.
  //
  // `moreFollows`, here and in flush: the kernel may hold these bytes back
  // to join what comes next (a file transfer, a last chunk), so they share
  // packets.
  Step<std::error_code> write(std::span<const std::string_view> parts, bool moreFollows = false);
  // Sends what the buffer holds.
  Step<std::error_code> flush(bool moreFollows = false);
  // The first failed socket write of this connection; later writes fail
  // with it at once.
  std::error_code writeFailure() const { return writeFailure_; }
  // A transfer that went on from bytes sent with moreFollows has pushed
  // them out.
  void notePushed() { heldBack_ = false; }
  // The buffered answer may leave later, but before the connection waits
  // or serves another request.
  void deferFlush() { flushDeferred_ = writeLength_ > 0; }
  void recordWriteFailure(std::error_code error) {
    if (!writeFailure_) writeFailure_ = error;
  }

  ConnectionSocket& socket() { return socket_; }
  WorkerContext& worker() { return worker_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  enum class AfterRequest : unsigned char { nextRequest, close, halfCloseThenClose };
  static constexpr std::size_t maxWriteParts = 48;

  // The steps of run(), in their order.
  void notePeer(std::string peerAddress);
  std::optional<std::error_code> readRequestStart(std::size_t wanted);
  Task<AfterRequest> serveRequest(RequestHandler& handler);

  // The steps of serveRequest().
  void beginRequestHead();
  Step<ParsedHead> readRequestHead(IncomingRequest& request);
  Task<ParsedHead> readRestOfHead(IncomingRequest& request);
  bool refuseUnmetExpectation(const IncomingRequest& request, RequestBody& body, HttpResponse& response);
  static bool isServerOptions(const IncomingRequest& request);
  Task<void> answerServerOptions(const IncomingRequest& request, RequestBody& body, HttpResponse& response);
  Step<void> dropUnreadBody(const IncomingRequest& request, RequestBody& body, HttpResponse& response);
  Task<void> dropThenJudge(Step<void> drop, RequestBody& body, HttpResponse& response);
  Task<std::error_code> readHeadMore();
  // One attempt at each kernel call, which the steps above and the loop
  // share: nullopt when the call would block.
  std::optional<std::error_code> tryRead();
  std::pair<std::optional<std::error_code>, std::size_t> tryReceive(char* data, std::size_t size);
  std::optional<std::error_code> trySendBuffered(bool moreFollows);
  // What the steps leave to a coroutine when the kernel makes them wait.
  Task<std::error_code> readWhenReadable();
  Task<std::error_code> flushWhenWritable(bool moreFollows);
  // The parts of one write that must wait, held by value.
  struct OutgoingParts {
    std::array<std::string_view, maxWriteParts + 1> few;
    std::vector<std::string_view> many;  // only past `few`
    std::size_t count = 0;
    void add(std::string_view part);
    std::span<const std::string_view> view() const {
      return many.empty() ? std::span<const std::string_view>(few.data(), count) : std::span<const std::string_view>(many);
    }
  };
  Task<std::error_code> sendOutgoing(OutgoingParts outgoing, bool moreFollows);
  Task<std::pair<std::error_code, std::size_t>> receive(char* data, std::size_t size);
  Task<std::error_code> sendAll(std::span<const std::string_view> parts, int flags = 0);
  Task<void> answerHeadFailure(HeadFailure failure);
  Task<void> halfCloseAndWait();
  // Flushes, half-closes and waits when asked, closes.
  Task<void> closeDown(bool halfClose);
  // The buffer steps are inline: the loop takes them for every request.
  void takeBuffers() {
    if (!readBuffer_) readBuffer_ = PooledBuffer::take(connectionBufferSize);
    if (!writeBuffer_) writeBuffer_ = PooledBuffer::take(connectionBufferSize);
  }
  void releaseBuffers() {
    if (readStart_ == readEnd_) {
      readBuffer_.release();
      readStart_ = readEnd_ = 0;
    }
    if (writeLength_ == 0) writeBuffer_.release();
  }
  void compactReadBuffer() {
    if (readStart_ == 0) return;
    std::memmove(readBuffer_.data(), readBuffer_.data() + readStart_, readEnd_ - readStart_);
    readEnd_ -= readStart_;
    readStart_ = 0;
  }
  std::string_view headBytes() const;
  static bool hasMalformedRequestLine(std::string_view bytes, bool& checked);

  WorkerContext& worker_;
  ConnectionSocket socket_;
  PlainLogger& logger_;
  std::string remoteAddr_;
  PooledBuffer readBuffer_;
  PooledBuffer writeBuffer_;
  // Only while a head is larger than the read buffer.
  std::unique_ptr<std::string> largeHead_;
  std::size_t readStart_ = 0;
  std::size_t readEnd_ = 0;
  std::size_t writeLength_ = 0;
  // What the head being read may still take from the socket.
  std::size_t readAllowance_ = SIZE_MAX;
  std::error_code writeFailure_;
  bool previousWasPost_ = false;
  // The last read took all it asked for, so the kernel may hold more. The
  // socket is edge-triggered and that arrival has been reported already:
  // those bytes must be read before any wait, which would sleep on them.
  bool readFilled_ = false;
  bool usingLargeHead_ = false;
  // The last send let the kernel hold its bytes back for what follows.
  bool heldBack_ = false;
  bool flushDeferred_ = false;
};

}  // namespace site
