#pragma once

#include <cstdint>
#include <climits>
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
  // The one limit of what is dropped for a handler's answer.
  static constexpr std::int64_t dropLimit = 262144;
  // How a drop meets its limit.
  struct DropLimit {
    // Read at most; a body that yields all of it is given up.
    std::int64_t readAtMost;
    // A declared length with this much or more unread is given up unread.
    std::int64_t declaredGiveUp;

    // Before the answer's head a body longer than `limit` is given up: one
    // byte beyond it is read to tell, and a declared length that reaches it
    // is given up unread.
    static constexpr DropLimit beforeAnswer(std::int64_t limit) { return {limit + 1, limit}; }
    // After the answer at most `limit` is read, and a body not ended by then
    // counts as closed early; a declared length beyond it is left unread.
    static constexpr DropLimit afterAnswer(std::int64_t limit) { return {limit, limit + 1}; }
    // One byte beyond `limit` is read to tell, whatever the declared length.
    static constexpr DropLimit readingToTell(std::int64_t limit) { return {limit + 1, INT64_MAX}; }
  };
  // Whether the client said it closes the connection after this request.
  enum class ClientCloses : bool { no, yes };

  // `runsToEndOfStream`: an empty "Content-Length" with close intent.
  RequestBody(const IncomingRequest& request, bool runsToEndOfStream);

  // Read to its end (an absent body is at its end from the start).
  bool ended() const { return ended_; }
  // A read of the body failed at some point: what is left on the wire
  // cannot be trusted as the start of another request.
  bool failed() const { return failed_; }
  // A drop gave the body up before its end.
  bool abandoned() const { return abandoned_; }

  // Reads and drops what is left of the body, within `limit`. When the
  // client closes after this request, a body that is not chunked
  // is left alone, since the connection closes after this answer: it counts
  // as abandoned unless all of it is buffered already, so that the close
  // gives the client time to read the answer before a reset could drop it.
  Step<void> dropRest(ConnectionStream& stream, DropLimit limit, ClientCloses clientCloses = ClientCloses::no);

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
