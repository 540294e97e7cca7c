#pragma once

// The response to one request: the state and order of its events, the body
// buffer and chunking, copying a file into the body, and the end of the
// response. What the head says is planned in head_plan.hpp; its bytes are
// composed in response_head.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/runtime/kernel_calls.hpp"
#include "server/runtime/pooled_buffer.hpp"
#include "server/runtime/step.hpp"
#include "server/transport/connection_fate.hpp"
#include "server/transport/head_plan.hpp"
#include "server/transport/request_body.hpp"
#include "server/transport/send_policy.hpp"
#include "server/http/response_sink.hpp"

namespace site {

class ConnectionStream;

// The response in progress for one request: turns the handler's fields,
// status and body into bytes on the connection.
//
//   status-line   = "HTTP/1.x" SP code SP reason CRLF
//   handler lines = sorted by name, one "Name: value" CRLF per value
//   added lines   = [Date] [Content-Length] [Content-Type] [Connection]
//                   [Transfer-Encoding] CRLF
//
// Body bytes collect in a 2048-byte buffer; the head goes out when the
// buffer first passes bytes on or when the handler has returned, so a body
// that fits the buffer carries its length. A longer body is chunked for
// HTTP/1.1 and ends with the connection for HTTP/1.0.
class HttpResponse final : public ResponseSink {
 public:
  HttpResponse(ConnectionStream& stream, const IncomingRequest& request, RequestBody& body);
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse() override;

  HeaderMap& header() override { return header_; }
  void writeStatus(int code) override;
  Task<std::error_code> writeBody(std::string_view bytes) override;
  Task<std::error_code> writeLastBody(std::string_view bytes) override;
  Task<void> giveWay() override;
  Step<CopyResult> copyFromFile(int fd, std::int64_t limit, std::int64_t offset = fromPosition) override;

  // Completes the framing once the handler has returned, flushes (or
  // leaves the flush to the connection loop, see sendPolicy::defersAnswer),
  // drops what is left of the request body, and says what becomes of the
  // connection.
  Step<ConnectionFate> finishResponse();

  // After a failure that escaped the handler: what the connection's write
  // buffer holds leaves, what this response still buffers is lost, the
  // request body is closed as after any answer, and the fate is said.
  Task<ConnectionFate> finishAfterFailure();

  // The connection notes what it learns of the request before the handler
  // runs.
  void noteCloseReason(CloseReason reason) { reasons_.add(reason); }
  // What becomes of the connection, as far as is known now.
  ConnectionFate fate() const { return connectionFate(reasons_, &body_, stream_); }

 private:
  void setStatus(int code);
  bool isHeadRequest() const { return headRequest_; }
  bool chunked() const { return plan_.delimiting == BodyDelimiting::chunked; }
  // The connection closes after this answer, as far as is known now.
  bool closing() const { return fate() != ConnectionFate::reuse; }
  // Passing body bytes on: each step is taken at once when it can be, and
  // waits only for the socket or for an unread request body.
  Step<std::error_code> passBuffered();
  Step<std::error_code> passOn(std::string_view bytes);
  Task<std::error_code> passOnAfterHead(Step<void> head, std::string_view bytes);
  Step<std::error_code> writeBodyBytes(std::string_view bytes);
  Task<std::error_code> passOnFull(std::span<const std::string_view> passes);
  // A 64 KiB body and its last partial buffer leave in one write.
  static constexpr std::size_t maxPassesPerWrite = 34;
  // Checks and counts body bytes as every write does; a failure, or none.
  std::optional<std::error_code> acceptBody(std::string_view bytes);
  Task<std::error_code> passOnLast(std::span<const std::string_view> passes);
  Step<void> produceHead(std::string_view leaving);
  // Writes the planned head once the unread body has been dropped, if it
  // was: `dropped` says it was, for this head.
  Step<void> completeHead(bool dropped);
  // The stages of finishResponse.
  Task<ConnectionFate> finishAfterPass(Step<std::error_code> pass);
  Step<ConnectionFate> finishSending();
  Task<ConnectionFate> sendThenClose(bool lastChunkDue);
  Step<ConnectionFate> finishClosing();
  Task<ConnectionFate> closeThenConclude(Step<void> close);
  ConnectionFate concludedFate();
  // Closes the request body once the answer has gone.
  Step<void> closeBody();
  Task<void> completeHeadAfterDrop(Step<void> drop);
  Task<void> writeHeadSpill();
  // The file of a copy, read from its position or from an offset that
  // moves on with each read.
  struct FileSource {
    int fd;
    std::int64_t offset;
    ssize_t read(char* buffer, std::size_t size) {
      if (offset == fromPosition) return kernel::read(fd, buffer, size);
      const ssize_t got = kernel::pread(fd, buffer, size, offset);
      if (got > 0) offset += got;
      return got;
    }
  };
  Task<CopyResult> finishCopyAtOnce(Step<std::error_code> pass, PooledBuffer copyBuffer, CopyResult result,
                                    std::size_t got);
  // Every route of a copy but the one taken at once.
  Task<CopyResult> copyAlong(sendPolicy::FileRoute route, FileSource file, std::int64_t limit,
                             PooledBuffer copyBuffer);
  Task<void> copyThroughBody(FileSource& file, std::int64_t limit, char* buffer, std::size_t size,
                             CopyResult& result);
  Task<bool> sendFileBody(FileSource& file, std::int64_t limit, CopyResult& result);
  [[gnu::always_inline]] static std::size_t readUpTo(FileSource& file, char* buffer, std::size_t size,
                                                     CopyResult& result);

  ConnectionStream& stream_;
  const IncomingRequest& request_;
  RequestBody& body_;
  // Asked at every step of the framing; the method does not change.
  const bool headRequest_;
  HeaderMap header_;
  PooledBuffer responseBuffer_;
  std::size_t buffered_ = 0;
  std::int64_t declaredLength_ = -1;
  std::int64_t written_ = 0;
  int status_ = 0;
  bool headWritten_ = false;
  bool handlerDone_ = false;
  // The handler said its body ended: later writes are refused.
  bool bodyClosed_ = false;
  // The framing has ended the body on the wire (the last chunk has gone).
  bool bodyEnded_ = false;
  CloseReasons reasons_;

  // What produceHead decided for the head it writes.
  HeadPlan plan_;
  std::string headSpill_;

  // The size line of the chunk being written.
  char chunkSizeLine_[20];
};

}  // namespace site
