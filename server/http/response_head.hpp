#pragma once

// The bytes of a response head: the status line, the handler's fields in
// byte order of their names, then the fields the framing adds. Names that
// are not tokens are left out; values lose surrounding blanks and have line
// breaks replaced. The head collects in the room a write buffer has left.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/field_tokens.hpp"
#include "server/http/header_map.hpp"
#include "server/http/incoming_request.hpp"

namespace site {

// What the framing decided for the head: the fields it adds and the
// handler's fields it leaves out.
struct ResponseHeadPlan {
  std::string_view contentType;
  std::string_view connection;
  char date[29];
  char contentLength[20];
  std::uint8_t contentLengthSize = 0;
  bool hasDate = false;
  bool addChunked = false;
  bool skipContentLength = false;
  bool skipTransferEncoding = false;
  bool skipContentType = false;
  bool skipConnection = false;
};

// The decisions of a head, as functions of what they depend on.

// How the body of an answer is delimited on the wire.
enum class BodyDelimiting : unsigned char {
  // A HEAD answer or a status without a body: none goes out.
  none,
  // By the declared length.
  length,
  // By chunked coding.
  chunked,
  // By the end of the connection.
  close,
};

// A known length stands; without one, HTTP/1.1 chunks the body and HTTP/1.0
// ends it with the connection.
constexpr BodyDelimiting bodyDelimiting(bool headRequest, bool statusAllowsBody, bool hasLength, bool http11) {
  if (headRequest || !statusAllowsBody) return BodyDelimiting::none;
  if (hasLength) return BodyDelimiting::length;
  return http11 ? BodyDelimiting::chunked : BodyDelimiting::close;
}

// An HTTP/1.0 connection is kept when the client asks for it with
// "keep-alive" in its first "Connection" value and the answer's end can be
// told without the close. The field is looked up for HTTP/1.0 alone.
inline bool keepsHttp10Alive(const IncomingRequest& request, BodyDelimiting delimiting) {
  return request.protoMajor == 1 && request.protoMinor == 0 && delimiting != BodyDelimiting::close &&
         hasToken(request.field(RequestField::connection), "keep-alive");
}

// The "Connection" line of a head that closes the connection: whether the
// handler's own field is left out, and the value added in its place (empty
// for none).
struct ConnectionLine {
  bool skipHandlers = false;
  std::string_view added;
};
// `planned` is what the head adds so far ("keep-alive" or empty). A
// handler's own "close" stands, except after a body too large to drop,
// whose answer always says "close" itself; HTTP/1.0 is told nothing of a
// close, and is no longer promised a keep-alive.
constexpr ConnectionLine connectionLine(bool closing, bool bodyGivenUp, bool handlerSaysClose, bool http11,
                                        std::string_view planned) {
  if (!bodyGivenUp && (!closing || handlerSaysClose)) return {false, planned};
  if (bodyGivenUp || http11) return {true, "close"};
  return {true, planned == "keep-alive" ? std::string_view() : planned};
}

// The free end of a write buffer: `room` bytes at `data`, of which the head
// writer counts what it uses in `used`.
struct HeadRoom {
  char* data;
  std::size_t room;
  std::size_t used = 0;
};

// Puts the head into `out`; a head larger than the room spills the rest into
// `spill`, to be written right after.
void writeResponseHead(HeadRoom& out, std::string& spill, bool http11, int status, const HeaderMap& header,
                       const ResponseHeadPlan& plan);

}  // namespace site
