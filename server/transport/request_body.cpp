#include "server/transport/request_body.hpp"

#include <algorithm>

#include "server/transport/connection_stream.hpp"
#include "server/transport/transport_error.hpp"

namespace site {
RequestBody::RequestBody(const IncomingRequest& request, bool runsToEndOfStream)
    : framing_(request.chunked                ? Framing::chunked
               : request.contentLength > 0    ? Framing::length
               : runsToEndOfStream            ? Framing::untilClose
                                              : Framing::none) {
  if (framing_ == Framing::length) remaining_ = request.contentLength;
  ended_ = framing_ == Framing::none;
}

Step<void> RequestBody::dropRest(ConnectionStream& stream, DropLimit limit, ClientCloses clientCloses) {
  if (ended_ || failed_) return Step<void>::done();
  if (clientCloses == ClientCloses::yes && framing_ != Framing::chunked) {
    const bool restIsBuffered =
        framing_ == Framing::length && static_cast<std::int64_t>(stream.buffered().size()) >= remaining_;
    if (!restIsBuffered) abandoned_ = true;
    return Step<void>::done();
  }
  if (framing_ == Framing::length && remaining_ >= limit.declaredGiveUp) {
    abandoned_ = true;
    return Step<void>::done();
  }
  dropped_ = 0;
  if (!dropAvailable(stream, limit.readAtMost)) return Step<void>::waiting(dropWhenReadable(stream, limit.readAtMost));
  judgeDrop(limit.readAtMost);
  return Step<void>::done();
}

Task<void> RequestBody::dropWhenReadable(ConnectionStream& stream, std::int64_t readAtMost) {
  for (;;) {
    // Kept out of the condition: with the await in it, g++ 12 built this
    // coroutine so that its body never ran.
    const std::error_code error = co_await stream.socket().waitReadable();
    if (error) {
      failed_ = true;
      break;
    }
    if (dropAvailable(stream, readAtMost)) break;
  }
  judgeDrop(readAtMost);
}

void RequestBody::judgeDrop(std::int64_t readAtMost) {
  if (!failed_ && dropped_ == readAtMost) abandoned_ = true;
}

bool RequestBody::dropAvailable(ConnectionStream& stream, std::int64_t readAtMost) {
  while (!ended_ && !failed_ && dropped_ < readAtMost) {
    if (stream.buffered().empty()) {
      std::optional<std::error_code> read = stream.tryRead();
      if (!read) return false;
      if (*read == TransportError::endOfStream && framing_ == Framing::untilClose) {
        ended_ = true;
        break;
      }
      if (*read) {
        failed_ = true;
        break;
      }
    }
    std::string_view bytes = stream.buffered();
    const auto wanted = static_cast<std::size_t>(readAtMost - dropped_);
    switch (framing_) {
      case Framing::length: {
        std::size_t take = std::min<std::size_t>({bytes.size(), wanted, static_cast<std::size_t>(remaining_)});
        stream.consume(take);
        dropped_ += static_cast<std::int64_t>(take);
        remaining_ -= static_cast<std::int64_t>(take);
        ended_ = remaining_ == 0;
        break;
      }
      case Framing::untilClose: {
        std::size_t take = std::min(bytes.size(), wanted);
        stream.consume(take);
        dropped_ += static_cast<std::int64_t>(take);
        break;
      }
      case Framing::chunked: {
        ChunkedDecoder::Progress step = decoder_.decode(bytes, wanted);
        stream.consume(step.consumed);
        dropped_ += static_cast<std::int64_t>(step.payload.size());
        if (decoder_.failed()) failed_ = true;
        else ended_ = decoder_.done();
        break;
      }
      case Framing::none:
        ended_ = true;
        break;
    }
  }
  return true;
}

}  // namespace site
