#include "server/transport/request_body.hpp"

#include <algorithm>

#include "server/transport/connection_stream.hpp"
#include "server/transport/transport_error.hpp"

namespace site {
namespace {

RequestBody::Framing framingOf(const IncomingRequest& request, bool runsToEndOfStream) {
  if (request.chunked) return RequestBody::Framing::chunked;
  if (request.contentLength > 0) return RequestBody::Framing::length;
  if (runsToEndOfStream) return RequestBody::Framing::untilClose;
  return RequestBody::Framing::none;
}

}  // namespace

RequestBody::RequestBody(const IncomingRequest& request, bool runsToEndOfStream)
    : framing_(framingOf(request, runsToEndOfStream)) {
  if (framing_ == Framing::length) remaining_ = request.contentLength;
  ended_ = framing_ == Framing::none;
}

Task<RequestBody::DropResult> RequestBody::drop(ConnectionStream& stream, std::int64_t limit) {
  DropResult result;
  while (!ended_ && !failed_ && result.dropped < limit) {
    if (stream.buffered().empty()) {
      std::error_code error = co_await stream.readMore();
      if (error == TransportError::endOfStream && framing_ == Framing::untilClose) {
        ended_ = true;
        break;
      }
      if (error) {
        failed_ = true;
        result.error = error == TransportError::endOfStream ? make_error_code(TransportError::unexpectedEnd) : error;
        co_return result;
      }
    }
    std::string_view bytes = stream.buffered();
    auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(limit - result.dropped, INT64_MAX));
    switch (framing_) {
      case Framing::length: {
        std::size_t take = std::min<std::size_t>({bytes.size(), wanted, static_cast<std::size_t>(remaining_)});
        stream.consume(take);
        result.dropped += static_cast<std::int64_t>(take);
        remaining_ -= static_cast<std::int64_t>(take);
        ended_ = remaining_ == 0;
        break;
      }
      case Framing::untilClose: {
        std::size_t take = std::min(bytes.size(), wanted);
        stream.consume(take);
        result.dropped += static_cast<std::int64_t>(take);
        break;
      }
      case Framing::chunked: {
        ChunkedDecoder::Step step = decoder_.decode(bytes, wanted);
        stream.consume(step.consumed);
        result.dropped += static_cast<std::int64_t>(step.payload.size());
        if (decoder_.failed()) {
          failed_ = true;
          result.error = make_error_code(TransportError::malformedChunk);
          co_return result;
        }
        ended_ = decoder_.done();
        break;
      }
      case Framing::none:
        ended_ = true;
        break;
    }
  }
  if (failed_ && !result.error) result.error = make_error_code(TransportError::malformedChunk);
  result.ended = ended_;
  co_return result;
}

Step<void> RequestBody::close(ConnectionStream& stream, bool closeIntent) {
  if (closed_) return Step<void>::done();
  closed_ = true;
  if (ended_ || failed_) return Step<void>::done();
  // The connection closes after this response: nothing is gained by reading.
  // But a close that finds the rest of the body unread in the kernel resets
  // the connection, and the reset can throw away the answer before the
  // client has read it; such a body counts as closed early, so that the
  // connection half-closes and gives the client time to read.
  if (closeIntent && framing_ != Framing::chunked) {
    const bool restIsBuffered =
        framing_ == Framing::length && static_cast<std::int64_t>(stream.buffered().size()) >= remaining_;
    if (!restIsBuffered) closedEarly_ = true;
    return Step<void>::done();
  }
  if (framing_ == Framing::length && remaining_ > maxDropAfterHandler) {
    closedEarly_ = true;
    return Step<void>::done();
  }
  return Step<void>::waiting(dropTheRest(stream));
}

Task<void> RequestBody::dropTheRest(ConnectionStream& stream) {
  DropResult result = co_await drop(stream, maxDropAfterHandler);
  if (result.dropped == maxDropAfterHandler) closedEarly_ = true;
}

}  // namespace site
