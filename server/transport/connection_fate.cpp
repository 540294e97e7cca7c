#include "server/transport/connection_fate.hpp"

namespace site {

ConnectionFate connectionFate(const ExchangeFacts& facts) {
  // The client has been told no; what it still sends is of no interest.
  if (facts.headRefused && !facts.headTooLarge) return ConnectionFate::close;
  if (facts.expectationRefused || facts.handlerFailed) return ConnectionFate::close;
  // Input left unread would make the close a reset.
  if (facts.headTooLarge || facts.bodyAbandoned) return ConnectionFate::halfCloseThenClose;
  if (facts.headInDoubt || facts.requestEndsConnection || facts.handlerCloses || facts.bodyEndsWithClose ||
      facts.lengthUnmet || facts.writeFailed || facts.bodyAwaitsContinue || facts.bodyUnreadable)
    return ConnectionFate::close;
  return ConnectionFate::reuse;
}

}  // namespace site
