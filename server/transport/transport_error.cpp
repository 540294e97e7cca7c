/*
 * Gives the connection layer's own failures their text: an error_code made from a TransportError
 * carries the one category object below, whose message looks the number up.
 */
#include "server/transport/transport_error.hpp"

#include <string>

namespace site {
namespace {

class TransportCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int value) const override {
    switch (static_cast<TransportError>(value)) {
      case TransportError::bodyNotAllowed: return "request method or response status code does not allow body";
      case TransportError::contentLengthExceeded: return "wrote more than the declared Content-Length";
      case TransportError::malformedChunk: return "malformed chunked encoding";
      case TransportError::unexpectedEnd: return "unexpected end of request body";
      case TransportError::endOfStream: return "end of stream";
    }
    // Reached for a number outside the enum, such as 0.
    return "unknown transport error";
  }
};

}  // namespace

const std::error_category& transportCategory() {
  // Categories compare by address, so every code must share this one object.
  static const TransportCategory category;
  return category;
}

}  // namespace site
