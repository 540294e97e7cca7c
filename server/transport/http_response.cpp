#include "server/transport/http_response.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "server/transport/connection_stream.hpp"
#include "server/transport/send_policy.hpp"
#include "server/http/field_tokens.hpp"
#include "server/http/sniff_content_type.hpp"
#include "server/transport/transport_error.hpp"

namespace site {
namespace {

constexpr std::int64_t maxDropBeforeHead = RequestBody::maxDropAfterHandler;
// The size line of a chunk that is one full response buffer (2048 bytes).
constexpr std::string_view fullChunkSizeLine = "800\r\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";

// A length of at most 18 plain digits, as handlers write them, cannot
// overflow and needs none of from_chars' generality; nullopt for any other.
std::optional<std::int64_t> plainLength(std::string_view text) {
  if (text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The first field of each name, or null.
struct HttpResponse::KnownFields {
  const HeaderMap::Field* date = nullptr;
  const HeaderMap::Field* connection = nullptr;
  const HeaderMap::Field* contentType = nullptr;
  const HeaderMap::Field* contentLength = nullptr;
  const HeaderMap::Field* contentEncoding = nullptr;
  const HeaderMap::Field* transferEncoding = nullptr;

  explicit KnownFields(std::span<const HeaderMap::Field> fields) {
    for (const HeaderMap::Field& field : fields) {
      const std::string_view name = field.name;
      const HeaderMap::Field** slot = nullptr;
      switch (name.size()) {
        case 4: if (name == "Date") slot = &date; break;
        case 10: if (name == "Connection") slot = &connection; break;
        case 12: if (name == "Content-Type") slot = &contentType; break;
        case 14: if (name == "Content-Length") slot = &contentLength; break;
        case 16: if (name == "Content-Encoding") slot = &contentEncoding; break;
        case 17: if (name == "Transfer-Encoding") slot = &transferEncoding; break;
        default: break;
      }
      if (slot != nullptr && *slot == nullptr) *slot = &field;
    }
  }
  static std::string_view valueOf(const HeaderMap::Field* field) {
    return field == nullptr ? std::string_view() : std::string_view(field->value);
  }
};

HttpResponse::HttpResponse(ConnectionStream& stream, const IncomingRequest& request, RequestBody& body)
    : stream_(stream),
      request_(request),
      body_(body),
      headRequest_(request.hasMethod("HEAD")),
      header_(stream.worker().takeFields()) {}

HttpResponse::~HttpResponse() { stream_.worker().keepFields(std::move(header_)); }

void HttpResponse::writeStatus(int code) {
  // Codes outside the three-digit range cannot be written on a status line.
  if (status_ != 0 || code < 100 || code > 999) return;
  setStatus(code);
}

void HttpResponse::setStatus(int code) {
  status_ = code;
  std::string_view length = header_.get("Content-Length");
  if (length.empty()) return;
  if (std::optional<std::int64_t> digits = plainLength(length)) {
    declaredLength_ = *digits;
    return;
  }
  std::int64_t value = -1;
  auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (error == std::errc{} && end == length.data() + length.size() && value >= 0 && length.front() != '+') {
    declaredLength_ = value;
  } else {
    header_.remove("Content-Length");
  }
}

void HttpResponse::hitBodyLimit() {
  closeAfterResponse_ = true;
  bodyLimitHit_ = true;
}

// The response buffer passes its content on only when a write does not fit;
// a write that exactly fills it waits, so a body of 2048 bytes keeps its
// length.
Task<std::error_code> HttpResponse::writeBody(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  if (bytes.empty()) co_return std::error_code{};
  if (!bodyAllowedForStatus(status_)) co_return make_error_code(TransportError::bodyNotAllowed);
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declaredLength_ >= 0 && written_ > declaredLength_)
    co_return make_error_code(TransportError::contentLengthExceeded);
  if (std::error_code failure = stream_.writeFailure()) co_return failure;

  if (!responseBuffer_) responseBuffer_ = PooledBuffer::take(responseBufferSize);
  const std::size_t capacity = responseBuffer_.size();
  while (bytes.size() > capacity - buffered_) {
    if (buffered_ == 0) {
      // Same bytes on the wire as filling the buffer again and again,
      // without the copies, and several passes leave in one write.
      std::array<std::string_view, maxPassesPerWrite> passes;
      std::size_t count = 0;
      while (count < passes.size() && bytes.size() > capacity) {
        passes[count++] = bytes.substr(0, capacity);
        bytes.remove_prefix(capacity);
      }
      if (std::error_code error = co_await passOnFull(std::span(passes.data(), count))) co_return error;
      continue;
    }
    std::size_t fits = capacity - buffered_;
    std::memcpy(responseBuffer_.data() + buffered_, bytes.data(), fits);
    buffered_ = capacity;
    bytes.remove_prefix(fits);
    if (std::error_code error = co_await passBuffered()) co_return error;
  }
  if (!bytes.empty()) std::memcpy(responseBuffer_.data() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  co_return std::error_code{};
}

Step<std::error_code> HttpResponse::passBuffered() {
  std::size_t count = std::exchange(buffered_, 0);
  if (count == 0 && headWritten_) return Step<std::error_code>::done({});
  return passOn(std::string_view(responseBuffer_.data(), count));
}

// The head first, when it has not gone yet, then the bytes.
Step<std::error_code> HttpResponse::passOn(std::string_view bytes) {
  Step<void> head = produceHead(bytes);
  if (!head.await_ready()) return Step<std::error_code>::waiting(passOnAfterHead(std::move(head), bytes));
  return writeBodyBytes(bytes);
}

Task<std::error_code> HttpResponse::passOnAfterHead(Step<void> head, std::string_view bytes) {
  co_await head;
  co_return co_await writeBodyBytes(bytes);
}

// The bytes as the framing has them: as they are, or as one chunk.
Step<std::error_code> HttpResponse::writeBodyBytes(std::string_view bytes) {
  // HEAD answers count their body and drop it.
  if (bytes.empty() || isHeadRequest() || !bodyAllowedForStatus(status_))
    return Step<std::error_code>::done(stream_.writeFailure());
  if (!chunked_) return stream_.write(std::span(&bytes, 1));
  auto [end, ignored] = std::to_chars(chunkSizeLine_, chunkSizeLine_ + 16, bytes.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  const std::string_view parts[] = {std::string_view(chunkSizeLine_, end - chunkSizeLine_), bytes, "\r\n"};
  return stream_.write(parts);
}

// Passes on several full buffers' worth at once: one chunk each when chunked.
Task<std::error_code> HttpResponse::passOnFull(std::span<const std::string_view> passes) {
  if (passes.empty()) co_return std::error_code{};
  co_await produceHead(passes.front());
  if (isHeadRequest() || !bodyAllowedForStatus(status_)) co_return stream_.writeFailure();
  if (!chunked_) co_return co_await stream_.write(passes);
  std::array<std::string_view, 3 * maxPassesPerWrite> parts;
  std::size_t count = 0;
  for (std::string_view pass : passes) {
    // Every pass here is a full buffer, so every size line is the same.
    parts[count++] = fullChunkSizeLine;
    parts[count++] = pass;
    parts[count++] = "\r\n";
  }
  // A handler waits between writes only for room in the socket, and a full
  // socket sends what it holds: nothing waits longer than the next write.
  co_return co_await stream_.write(std::span(parts.data(), count), sendPolicy::chunksWaitForLast);
}

// Decides and writes the head, once. The unread body of the request is
// read first when the connection is to carry another request, and a head
// larger than the write buffer's room goes out right away.
Step<void> HttpResponse::produceHead(std::string_view leaving) {
  if (headWritten_) return Step<void>::done();
  headWritten_ = true;
  // Nothing changes the fields between the two steps here.
  const KnownFields known(header_.fields());
  planHead(leaving, known);
  if (request_.contentLength != 0 && !closeAfterResponse_ && (!body_.ended() || body_.failed()))
    return Step<void>::waiting(dropBodyThenCompleteHead(leaving));
  completeHead(leaving, known);
  if (headSpill_.empty()) return Step<void>::done();
  return Step<void>::waiting(writeHeadSpill());
}

Task<void> HttpResponse::dropBodyThenCompleteHead(std::string_view leaving) {
  co_await dropUnreadBody();
  completeHead(leaving, KnownFields(header_.fields()));
  if (!headSpill_.empty()) co_await writeHeadSpill();
}

Task<void> HttpResponse::writeHeadSpill() {
  const std::string_view spill = headSpill_;
  co_await stream_.write(std::span(&spill, 1));
  std::string().swap(headSpill_);
}

void HttpResponse::planHead(std::string_view leaving, const KnownFields& known) {
  ResponseHeadPlan& plan = plan_;
  const bool isHead = isHeadRequest();
  const bool allowsBody = bodyAllowedForStatus(status_);
  const bool hasTransferEncoding = known.transferEncoding != nullptr;

  // Automatic length: a handler that has returned wrote all of its body.
  if (handlerDone_ && !hasTransferEncoding && allowsBody && known.contentLength == nullptr &&
      (!isHead || !leaving.empty())) {
    declaredLength_ = static_cast<std::int64_t>(leaving.size());
    auto [end, ignored] = std::to_chars(plan.contentLength, plan.contentLength + sizeof plan.contentLength,
                                        leaving.size());
    plan.contentLengthSize = static_cast<std::uint8_t>(end - plan.contentLength);
  }
  const bool hasLength = declaredLength_ != -1;

  // HTTP/1.0 persistence.
  const bool isHttp10 = request_.protoMajor == 1 && request_.protoMinor == 0;
  if (isHttp10 && hasToken(request_.header.get("Connection"), "keep-alive") &&
      (isHead || hasLength || !allowsBody)) {
    if (known.connection == nullptr) plan.connection = "keep-alive";
  } else if (!request_.atLeast(1, 1) || request_.close) {
    closeAfterResponse_ = true;
  }
  if (KnownFields::valueOf(known.connection) == "close") closeAfterResponse_ = true;
  // The client still holds back a body it was never asked for.
  if (body_.continueExpected() && !body_.ended()) closeAfterResponse_ = true;
}

void HttpResponse::completeHead(std::string_view leaving, const KnownFields& known) {
  ResponseHeadPlan& plan = plan_;
  const bool isHead = isHeadRequest();
  const bool allowsBody = bodyAllowedForStatus(status_);
  const bool hasTransferEncoding = known.transferEncoding != nullptr;
  const bool hasLength = declaredLength_ != -1;

  if (allowsBody) {
    if (known.contentType == nullptr && KnownFields::valueOf(known.contentEncoding).empty() &&
        !hasTransferEncoding && !leaving.empty())
      plan.contentType = sniffContentType(leaving);
  } else {
    plan.skipContentLength = true;
    plan.skipTransferEncoding = true;
    if (status_ == 304) plan.skipContentType = true;
  }

  if (known.date == nullptr) {
    std::memcpy(plan.date, stream_.worker().currentDate().data(), sizeof plan.date);
    plan.hasDate = true;
  }

  // Framing. The handler's own Transfer-Encoding never reaches the wire:
  // the coding is this layer's decision.
  plan.skipTransferEncoding = true;
  if (isHead || !allowsBody || hasLength) {
  } else if (request_.atLeast(1, 1)) {
    chunked_ = true;
    plan.addChunked = true;
    plan.skipContentLength = true;
  } else {
    // HTTP/1.0 without a length: the body ends with the connection.
    closeAfterResponse_ = true;
  }

  if (closeAfterResponse_ && !hasToken(KnownFields::valueOf(known.connection), "close")) {
    plan.skipConnection = true;
    if (request_.atLeast(1, 1)) plan.connection = "close";
    // Promising HTTP/1.0 keep-alive on a connection about to close would
    // leave the client waiting.
    else if (plan.connection == "keep-alive") plan.connection = {};
  }

  HeadRoom room = stream_.writeRoom();
  writeResponseHead(room, headSpill_, request_.atLeast(1, 1), status_, header_, plan_);
  stream_.appended(room.used);
}

// Reads the request body the handler left, so that the connection can carry
// another request; a body too large for that makes the connection close.
Task<void> HttpResponse::dropUnreadBody() {
  if (body_.closed()) {
    if (!body_.ended()) closeAfterResponse_ = true;
    co_return;
  }
  bool tooLarge = false;
  std::int64_t unread = body_.unreadLength();
  if (unread >= maxDropBeforeHead) {
    tooLarge = true;
  } else {
    RequestBody::DropResult result = co_await body_.drop(stream_, maxDropBeforeHead + 1);
    if (result.error) closeAfterResponse_ = true;
    else if (result.dropped == maxDropBeforeHead + 1) tooLarge = true;
  }
  if (tooLarge) {
    hitBodyLimit();
    plan_.skipConnection = true;
    plan_.connection = "close";
  }
}

Task<void> HttpResponse::finishResponse() {
  handlerDone_ = true;
  if (status_ == 0) setStatus(200);
  if (buffered_ != 0 || !headWritten_) co_await passBuffered();
  if (chunked_) {
    const std::string_view last = lastChunk;
    co_await stream_.write(std::span(&last, 1));
  }
  if (sendPolicy::defersAnswer(body_.ended(), bool(stream_.writeFailure()))) stream_.deferFlush();
  else co_await stream_.flush(sendPolicy::answerWaitsForClose(closeAfterResponse_, body_.ended()));
  responseBuffer_.release();
}

bool HttpResponse::shouldReuseConnection() const {
  if (closeAfterResponse_) return false;
  if (!isHeadRequest() && declaredLength_ != -1 && bodyAllowedForStatus(status_) && declaredLength_ != written_)
    return false;
  if (stream_.writeFailure()) return false;
  return !body_.closedEarly();
}

}  // namespace site
