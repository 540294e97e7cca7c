#pragma once

#include <cstdint>
#include <system_error>

#include "server/runtime/step.hpp"
#include "server/runtime/task.hpp"

#include "server/http/chunked_decoder.hpp"
#include "server/http/incoming_request.hpp"

namespace site {

class ConnectionStream;

// The body of one request as the connection delivers it: a declared length,
// everything up to the end of the stream, chunked coding, or nothing. Bytes
// come from the connection's read buffer first, then from its socket;
// whatever follows the body stays buffered for the next request.
class RequestBody {
 public:
  enum class Framing : std::uint8_t { none, length, untilClose, chunked };

  // Most that is read and dropped when a handler returns without having
  // read the body.
  static constexpr std::int64_t maxDropAfterHandler = 262144;

  // `runsToEndOfStream`: an empty "Content-Length" with close intent.
  RequestBody(const IncomingRequest& request, bool runsToEndOfStream);

  Framing framing() const { return framing_; }
  // Read to its end (an absent body is at its end from the start).
  bool ended() const { return ended_; }
  // Declared bytes not yet read, or -1 when the length is not declared.
  std::int64_t unreadLength() const { return framing_ == Framing::length ? remaining_ : -1; }

  struct DropResult {
    std::int64_t dropped = 0;
    bool ended = false;
    std::error_code error;  // malformed chunk, end of stream too soon, socket failure
  };
  // Reads and drops at most `limit` body bytes.
  Task<DropResult> drop(ConnectionStream& stream, std::int64_t limit);

  // The close after the handler: drops at most `maxDropAfterHandler` bytes
  // unless the connection will close anyway (a body that is not chunked on
  // a request with close intent), or more than that is declared unread.
  Step<void> close(ConnectionStream& stream, bool closeIntent);
  bool closed() const { return closed_; }
  // The close gave up before the end of the body.
  bool closedEarly() const { return closedEarly_; }
  // A read of the body failed at some point: what is left on the wire
  // cannot be trusted as the start of another request.
  bool failed() const { return failed_; }

  // A body for which the client awaits "100 Continue" before sending it.
  void markContinueExpected() { continueExpected_ = true; }
  bool continueExpected() const { return continueExpected_; }

 private:
  Task<void> dropTheRest(ConnectionStream& stream);

  ChunkedDecoder decoder_;
  std::int64_t remaining_ = 0;
  Framing framing_ = Framing::none;
  bool ended_ = false;
  bool closed_ = false;
  bool closedEarly_ = false;
  bool failed_ = false;
  bool continueExpected_ = false;
};

}  // namespace site
