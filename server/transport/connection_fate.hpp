#pragma once

// What becomes of a connection once an answer has gone, decided in one
// function from the reasons the connection and the response have noted and
// from the state of the request body and of the stream, read when the
// decision is made.

#include <cstdint>
#include <initializer_list>

#include "server/transport/connection_stream.hpp"
#include "server/transport/request_body.hpp"

namespace site {

enum class ConnectionFate : unsigned char {
  // The connection carries the next request.
  reuse,
  close,
  // The sending side is shut down and the close waits, so that a peer still
  // sending does not reset the answer away (sendPolicy::halfCloseWait).
  halfCloseThenClose,
};

// What the connection and the response learn against reuse, each noted when
// it becomes known; the head of the answer is framed with those noted by then.
enum class CloseReason : std::uint16_t {
  // The head was refused with the server's own answer.
  headRefused = 1 << 0,
  // Refused as too large: the client may still be sending it.
  headTooLarge = 1 << 1,
  // What follows the head cannot be trusted as the next request: the
  // preface of another protocol, or framing fields in dispute.
  headInDoubt = 1 << 2,
  // Its "Expect" was refused.
  expectationRefused = 1 << 3,
  handlerFailed = 1 << 4,
  // The handler's "Connection" is "close".
  answerSaysClose = 1 << 5,
  // HTTP/1.0 without a keep-alive it can have, or the client's close intent.
  requestCloses = 1 << 6,
  // The handler's body did not come to its declared length.
  lengthUnmet = 1 << 7,
  // An HTTP/1.0 body without a length, which the close ends.
  bodyEndsWithClose = 1 << 8,
  // The head left while the client held back a body for a "100 Continue".
  continueNotSent = 1 << 9,
};

class CloseReasons {
 public:
  constexpr CloseReasons() = default;
  constexpr CloseReasons(std::initializer_list<CloseReason> reasons) {
    for (CloseReason reason : reasons) add(reason);
  }
  constexpr void add(CloseReason reason) { bits_ |= static_cast<std::uint16_t>(reason); }
  constexpr void add(CloseReasons reasons) { bits_ |= reasons.bits_; }
  constexpr bool has(CloseReason reason) const { return (bits_ & static_cast<std::uint16_t>(reason)) != 0; }
  constexpr bool none() const { return bits_ == 0; }

 private:
  std::uint16_t bits_ = 0;
};

// The precedence of the reasons and of what the body and the stream report.
// `bodyGivenUp`: the body was left unread beyond the drop limit, or closed
// early; `bodyFailed`: a read of it failed; `writeFailed`: a socket write of
// the connection failed.
constexpr ConnectionFate fateOf(CloseReasons reasons, bool bodyGivenUp, bool bodyFailed, bool writeFailed) {
  if (reasons.none() && !bodyGivenUp && !bodyFailed && !writeFailed) return ConnectionFate::reuse;
  // Input left unread would make the close a reset, which can destroy the
  // answer before the client has read it, whatever the answer was.
  if (reasons.has(CloseReason::headTooLarge) || bodyGivenUp) return ConnectionFate::halfCloseThenClose;
  return ConnectionFate::close;
}

// The fate as it stands now. `body` is null when no request was read.
inline ConnectionFate connectionFate(CloseReasons reasons, const RequestBody* body, const ConnectionStream& stream) {
  return fateOf(reasons, body != nullptr && body->abandoned(), body != nullptr && body->failed(),
                bool(stream.writeFailure()));
}

}  // namespace site
