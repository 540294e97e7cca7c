#pragma once

// What becomes of a connection once an answer has gone, decided in one
// place from what is known about the request, the response and the body.

#include <cstring>

namespace site {

enum class ConnectionFate : unsigned char {
  // The connection carries the next request.
  reuse,
  close,
  // The sending side is shut down and the close waits, so that a peer still
  // sending does not reset the answer away (sendPolicy::halfCloseWait).
  halfCloseThenClose,
};

// Each fact is set when it becomes known; the head of the answer is framed
// with those known by then. Any fact ends the connection; connectionFate
// says how.
struct ExchangeFacts {
  // The request.
  // Its head was refused with the server's own answer; too large, the
  // client may still be sending it.
  bool headRefused = false;
  bool headTooLarge = false;
  // What follows its head cannot be trusted as the next request: the
  // preface of another protocol, or framing fields in dispute.
  bool headInDoubt = false;
  // HTTP/1.0 without a keep-alive it can have, or close intent.
  bool requestEndsConnection = false;
  // Its "Expect" was refused.
  bool expectationRefused = false;

  // The response.
  bool handlerFailed = false;
  // The handler's "Connection" is "close".
  bool handlerCloses = false;
  // An HTTP/1.0 body without a length, which the close ends.
  bool bodyEndsWithClose = false;
  // The handler's body did not come to its declared length.
  bool lengthUnmet = false;
  bool writeFailed = false;

  // The request body.
  // The client holds back a body it was never asked for.
  bool bodyAwaitsContinue = false;
  // A read of it failed: a malformed chunk, a vanished peer.
  bool bodyUnreadable = false;
  // Too large to drop, or left unread in the kernel.
  bool bodyAbandoned = false;
};

inline ConnectionFate connectionFate(const ExchangeFacts& facts) {
  // Nearly every exchange has no fact against reuse, and this is asked on
  // each of them.
  constexpr ExchangeFacts none{};
  if (std::memcmp(&facts, &none, sizeof facts) == 0) return ConnectionFate::reuse;
  // The client has been told no; what it still sends is of no interest.
  if (facts.headRefused && !facts.headTooLarge) return ConnectionFate::close;
  if (facts.expectationRefused || facts.handlerFailed) return ConnectionFate::close;
  // Input left unread would make the close a reset.
  if (facts.headTooLarge || facts.bodyAbandoned) return ConnectionFate::halfCloseThenClose;
  return ConnectionFate::close;
}

}  // namespace site
