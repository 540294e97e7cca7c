#include "server/transport/http_response.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "server/transport/client_connection.hpp"
#include "server/http/field_tokens.hpp"
#include "server/http/sniff_content_type.hpp"
#include "server/http/response_date.hpp"
#include "server/http/transport_error.hpp"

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

namespace {

// The field storage of this thread's last response, strings included, so
// that a response's fields need no allocation of their own.
constexpr std::size_t maxSpareFields = 32;
thread_local HeaderMap spareHeader;

}  // namespace

HttpResponse::HttpResponse(ClientConnection& connection, const IncomingRequest& request, RequestBody& body)
    : connection_(connection),
      request_(request),
      body_(body),
      headRequest_(request.hasMethod("HEAD")),
      header_(std::move(spareHeader)) {
  header_.clear();
}

HttpResponse::~HttpResponse() {
  if (header_.storedFields() > maxSpareFields) return;
  spareHeader = std::move(header_);
}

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

Task<std::error_code> HttpResponse::writeBody(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  if (bytes.empty()) co_return std::error_code{};
  if (!bodyAllowedForStatus(status_)) co_return make_error_code(TransportError::bodyNotAllowed);
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declaredLength_ >= 0 && written_ > declaredLength_)
    co_return make_error_code(TransportError::contentLengthExceeded);
  if (std::error_code failure = connection_.writeFailure()) co_return failure;
  co_return co_await bufferBody(bytes);
}

// The response buffer passes its content on only when a write does not fit;
// a write that exactly fills it waits, so a body of 2048 bytes keeps its
// length.
Task<std::error_code> HttpResponse::bufferBody(std::string_view bytes) {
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

Task<std::error_code> HttpResponse::passBuffered() {
  std::size_t count = std::exchange(buffered_, 0);
  if (count == 0 && headWritten_) co_return std::error_code{};
  co_return co_await passOn(std::string_view(responseBuffer_.data(), count));
}

std::optional<std::error_code> HttpResponse::passOnNow(std::string_view bytes) {
  if (!headWritten_ && !tryProduceHead(bytes)) return std::nullopt;
  if (headPending_) return std::nullopt;
  // HEAD answers count their body and drop it.
  if (bytes.empty() || isHeadRequest() || !bodyAllowedForStatus(status_)) return connection_.writeFailure();
  if (!chunked_) {
    if (connection_.writeNow({bytes, {}, {}})) return connection_.writeFailure();
    return std::nullopt;
  }
  char sizeLine[20];
  auto [end, ignored] = std::to_chars(sizeLine, sizeLine + 16, bytes.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  if (connection_.writeNow({std::string_view(sizeLine, end - sizeLine), bytes, "\r\n"}))
    return connection_.writeFailure();
  return std::nullopt;
}

// What passOnNow left: the rest of the head, then the bytes. Only the head
// is ever left half done, so the bytes themselves are written once.
Task<std::error_code> HttpResponse::passOn(std::string_view bytes) {
  if (!headWritten_ && !tryProduceHead(bytes)) co_await produceHeadRest(bytes);
  else if (headPending_) co_await produceHeadRest(bytes);
  // HEAD answers count their body and drop it.
  if (bytes.empty() || isHeadRequest() || !bodyAllowedForStatus(status_)) co_return connection_.writeFailure();
  if (!chunked_) co_return co_await connection_.write({bytes, {}, {}});
  char sizeLine[20];
  auto [end, ignored] = std::to_chars(sizeLine, sizeLine + 16, bytes.size(), 16);
  *end++ = '\r';
  *end++ = '\n';
  co_return co_await connection_.write({std::string_view(sizeLine, end - sizeLine), bytes, "\r\n"});
}

// Passes on several full buffers' worth at once: one chunk each when chunked.
Task<std::error_code> HttpResponse::passOnFull(std::span<const std::string_view> passes) {
  if (passes.empty()) co_return std::error_code{};
  if (!headWritten_) co_await produceHead(passes.front());
  else if (headPending_) co_await produceHeadRest(passes.front());
  if (isHeadRequest() || !bodyAllowedForStatus(status_)) co_return connection_.writeFailure();
  if (!chunked_) co_return co_await connection_.writeParts(passes);
  std::array<std::string_view, 3 * maxPassesPerWrite> parts;
  std::size_t count = 0;
  for (std::string_view pass : passes) {
    // Every pass here is a full buffer, so every size line is the same.
    parts[count++] = fullChunkSizeLine;
    parts[count++] = pass;
    parts[count++] = "\r\n";
  }
  // The last chunk is always still to come: these chunks may wait in the
  // kernel to leave with it, one wake-up of the client instead of several.
  // A handler waits between writes only for room in the socket, and a full
  // socket sends what it holds: nothing waits longer than the next write.
  co_return co_await connection_.writeParts(std::span(parts.data(), count), true);
}

Task<void> HttpResponse::produceHead(std::string_view leaving) {
  if (!tryProduceHead(leaving)) co_await produceHeadRest(leaving);
}

// Decides and writes the head when nothing has to wait; otherwise leaves
// the rest to produceHeadRest.
bool HttpResponse::tryProduceHead(std::string_view leaving) {
  headWritten_ = true;
  // Nothing changes the fields between the two steps here.
  const KnownFields known(header_.fields());
  planHead(leaving, known);
  // The unread body of the request is read before the head when the
  // connection is to carry another request.
  if (request_.contentLength != 0 && !closeAfterResponse_ && (!body_.ended() || body_.failed())) {
    headPending_ = true;
    dropPending_ = true;
    return false;
  }
  completeHead(leaving, known);
  if (headSpill_.empty()) return true;
  headPending_ = true;
  return false;
}

Task<void> HttpResponse::produceHeadRest(std::string_view leaving) {
  if (dropPending_) {
    dropPending_ = false;
    co_await dropUnreadBody();
    completeHead(leaving, KnownFields(header_.fields()));
  }
  headPending_ = false;
  if (!headSpill_.empty()) {
    co_await connection_.write({headSpill_, {}, {}});
    std::string().swap(headSpill_);
  }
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
    std::memcpy(plan.date, currentHttpDate().data(), sizeof plan.date);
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

  HeadRoom room = connection_.writeRoom();
  writeResponseHead(room, headSpill_, request_.atLeast(1, 1), status_, header_, plan_);
  connection_.appended(room.used);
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
    RequestBody::DropResult result = co_await body_.drop(connection_, maxDropBeforeHead + 1);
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
  if (!finishNow()) co_await finishRest();
}

bool HttpResponse::finishNow() {
  handlerDone_ = true;
  if (status_ == 0) setStatus(200);
  ending_ = Ending::pass;
  if (responseBuffer_ || !headWritten_) {
    std::size_t count = std::exchange(buffered_, 0);
    if (count != 0 || !headWritten_) {
      leftToPass_ = std::string_view(responseBuffer_.data(), count);
      if (!passOnNow(leftToPass_)) return false;
    }
  }
  ending_ = Ending::endChunks;
  if (chunked_ && !connection_.writeNow({lastChunk, {}, {}})) return false;
  ending_ = Ending::flush;
  // The answer to a request read whole may wait in the buffer until the
  // connection's loop has served the other connections that are ready (see
  // ClientConnection::run and closeDown).
  if (body_.ended() && !connection_.writeFailure()) connection_.deferFlush();
  else if (!connection_.flushNow(lastOnConnection())) return false;
  responseBuffer_.release();
  ending_ = Ending::closeBody;
  if (!body_.closeNow(request_.close)) return false;
  if (body_.failed()) closeAfterResponse_ = true;
  return true;
}

// Each step from the one finishNow stopped at; the waiting forms try the
// step at once first, as finishNow did.
Task<void> HttpResponse::finishRest() {
  if (ending_ == Ending::pass) co_await passOn(leftToPass_);
  if (ending_ <= Ending::endChunks && chunked_) co_await connection_.write({lastChunk, {}, {}});
  if (ending_ <= Ending::flush) {
    co_await connection_.flush(lastOnConnection());
    responseBuffer_.release();
  }
  co_await body_.close(connection_, request_.close);
  if (body_.failed()) closeAfterResponse_ = true;
}

// The last answer of a connection with nothing left to read may wait in the
// kernel for the close, and leave together with the FIN.
bool HttpResponse::lastOnConnection() const { return closeAfterResponse_ && body_.ended(); }

bool HttpResponse::shouldReuseConnection() const {
  if (closeAfterResponse_) return false;
  if (!isHeadRequest() && declaredLength_ != -1 && bodyAllowedForStatus(status_) && declaredLength_ != written_)
    return false;
  if (connection_.writeFailure()) return false;
  return !body_.closedEarly();
}

}  // namespace site
