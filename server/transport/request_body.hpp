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
// whatever follows the body stays buffered for the next request. No handler
// reads it: what is sent is dropped, so that the connection can carry the
// next request.
class RequestBody {
 public:
  // How much of a body is read and dropped before it is given up.
  struct DropLimit {
    // Read at most; a body that yields all of it is given up.
    std::int64_t readAtMost;
    // A declared length with this much or more unread is given up unread.
    std::int64_t declaredGiveUp;
  };
  // The one limit of what is dropped for a handler's answer.
  static constexpr std::int64_t dropLimit = 262144;
  // Before the answer's head a body of the limit is read whole when its
  // length is not declared, which takes one byte more to tell; a declared
  // length of the limit is not read.
  static constexpr DropLimit beforeAnswer{dropLimit + 1, dropLimit};
  // After the answer, at most the limit is read.
  static constexpr DropLimit afterAnswer{dropLimit, dropLimit + 1};

  // `runsToEndOfStream`: an empty "Content-Length" with close intent.
  RequestBody(const IncomingRequest& request, bool runsToEndOfStream);

  // Read to its end (an absent body is at its end from the start).
  bool ended() const { return ended_; }
  // A read of the body failed at some point: what is left on the wire
  // cannot be trusted as the start of another request.
  bool failed() const { return failed_; }
  // A drop gave the body up before its end.
  bool abandoned() const { return abandoned_; }

  // Reads and drops what is left of the body, within `limit`. With
  // `closeFollows` (the client's close intent), a body that is not chunked
  // is left alone, since the connection closes after this answer: it counts
  // as abandoned unless all of it is buffered already, so that the close
  // gives the client time to read the answer before a reset could drop it.
  Step<void> dropRest(ConnectionStream& stream, DropLimit limit, bool closeFollows = false);

  // A body for which the client awaits "100 Continue" before sending it.
  void markContinueExpected() { continueExpected_ = true; }
  bool continueExpected() const { return continueExpected_; }

 private:
  enum class Framing : std::uint8_t { none, length, untilClose, chunked };

  // Drops what is buffered and what the kernel holds, up to `readAtMost`
  // in all; false when the rest must be waited for.
  bool dropAvailable(ConnectionStream& stream, std::int64_t readAtMost);
  Task<void> dropWhenReadable(ConnectionStream& stream, std::int64_t readAtMost);
  void judgeDrop(std::int64_t readAtMost);

  ChunkedDecoder decoder_;
  std::int64_t remaining_ = 0;
  // Dropped by the drop under way.
  std::int64_t dropped_ = 0;
  Framing framing_ = Framing::none;
  bool ended_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  bool continueExpected_ = false;
};

}  // namespace site
