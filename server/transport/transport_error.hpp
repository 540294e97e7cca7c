#pragma once

#include <system_error>

namespace site {

// Failures of the connection layer's own making, as seen by handlers and by
// the connection loop.
enum class TransportError {
  bodyNotAllowed = 1,     // a body write for 1xx, 204 or 304
  contentLengthExceeded,  // more body bytes than the declared Content-Length
  malformedChunk,         // the request's chunked coding broke its syntax
  unexpectedEnd,          // the peer ended the stream inside a request body
  endOfStream,            // the peer ended its sending side
};

const std::error_category& transportCategory();

inline std::error_code make_error_code(TransportError e) {
  return {static_cast<int>(e), transportCategory()};
}

}  // namespace site

template <>
struct std::is_error_code_enum<site::TransportError> : std::true_type {};
