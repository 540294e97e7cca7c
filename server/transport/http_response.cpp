#include "server/transport/http_response.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "server/transport/connection_stream.hpp"
#include "server/transport/send_policy.hpp"
#include "server/runtime/kernel_calls.hpp"
#include "server/transport/transport_error.hpp"

namespace site {
namespace {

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

HttpResponse::HttpResponse(ConnectionStream& stream, const IncomingRequest& request, RequestBody& body)
    : stream_(stream),
      request_(request),
      body_(body),
      headRequest_(request.hasMethod("HEAD")),
      header_(stream.worker().takeFields()) {}

HttpResponse::~HttpResponse() {
  // Keeping the storage is a saving only: without memory for it, it goes.
  try {
    stream_.worker().keepFields(std::move(header_));
  } catch (const std::bad_alloc&) {
  }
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

// The response buffer passes its content on only when a write does not fit;
// a write that exactly fills it waits, so a body of 2048 bytes keeps its
// length.
std::optional<std::error_code> HttpResponse::acceptBody(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  if (bodyClosed_) return make_error_code(TransportError::bodyNotAllowed);
  if (bytes.empty()) return std::nullopt;
  if (!bodyAllowedForStatus(status_)) return make_error_code(TransportError::bodyNotAllowed);
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declaredLength_ >= 0 && written_ > declaredLength_) return make_error_code(TransportError::contentLengthExceeded);
  if (std::error_code failure = stream_.writeFailure()) return failure;
  return std::nullopt;
}

Task<std::error_code> HttpResponse::writeBody(std::string_view bytes) {
  if (std::optional<std::error_code> refused = acceptBody(bytes)) co_return *refused;
  if (bytes.empty()) co_return std::error_code{};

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

// The same passes as writeBody and finishResponse would make, with the last
// chunk, in one write: a body that does not fit the buffer, or that follows
// a head already written.
Task<std::error_code> HttpResponse::writeLastBody(std::string_view bytes) {
  if (std::optional<std::error_code> refused = acceptBody(bytes)) co_return *refused;
  if (!responseBuffer_) responseBuffer_ = PooledBuffer::take(responseBufferSize);
  const std::size_t capacity = responseBuffer_.size();
  // A body that fits the buffer waits for the end, to carry its length.
  if (!headWritten_ && bytes.size() <= capacity - buffered_) {
    if (!bytes.empty()) std::memcpy(responseBuffer_.data() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    bodyClosed_ = true;
    co_return std::error_code{};
  }
  // What one write cannot take goes first, a full buffer or more a time.
  while (buffered_ + bytes.size() > maxPassesPerWrite * capacity) {
    const std::size_t first = std::max(buffered_ + bytes.size() - maxPassesPerWrite * capacity, capacity - buffered_ + 1);
    // The ordinary writes' accounting is done already.
    written_ -= static_cast<std::int64_t>(first);
    if (std::error_code error = co_await writeBody(bytes.substr(0, first))) co_return error;
    bytes.remove_prefix(first);
  }
  std::array<std::string_view, maxPassesPerWrite> passes;
  std::size_t count = 0;
  if (buffered_ != 0) {
    const std::size_t fits = std::min(capacity - buffered_, bytes.size());
    std::memcpy(responseBuffer_.data() + buffered_, bytes.data(), fits);
    bytes.remove_prefix(fits);
    passes[count++] = std::string_view(responseBuffer_.data(), std::exchange(buffered_, 0) + fits);
  }
  for (; !bytes.empty(); bytes.remove_prefix(std::min(bytes.size(), capacity)))
    passes[count++] = bytes.substr(0, capacity);
  bodyClosed_ = true;
  co_return co_await passOnLast(std::span(passes.data(), count));
}

// The last passes of a body: each one chunk when chunked, then the last
// chunk. Every pass but the last is a full buffer.
Task<std::error_code> HttpResponse::passOnLast(std::span<const std::string_view> passes) {
  co_await produceHead(passes.empty() ? std::string_view() : passes.front());
  bodyEnded_ = true;
  if (isHeadRequest() || !bodyAllowedForStatus(status_)) co_return stream_.writeFailure();
  if (!chunked()) co_return co_await stream_.write(passes);
  std::array<std::string_view, 3 * maxPassesPerWrite + 1> parts;
  std::size_t count = 0;
  for (std::string_view pass : passes) {
    if (pass.size() == responseBufferSize) {
      parts[count++] = fullChunkSizeLine;
    } else {
      auto [end, ignored] = std::to_chars(chunkSizeLine_, chunkSizeLine_ + 16, pass.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      parts[count++] = std::string_view(chunkSizeLine_, end - chunkSizeLine_);
    }
    parts[count++] = pass;
    parts[count++] = "\r\n";
  }
  parts[count++] = lastChunk;
  co_return co_await stream_.write(std::span(parts.data(), count));
}

Task<void> HttpResponse::giveWay() { co_await stream_.worker().loop().yieldToBackground(); }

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
  if (!chunked()) return stream_.write(std::span(&bytes, 1));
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
  if (!chunked()) co_return co_await stream_.write(passes);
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
  co_return co_await stream_.write(std::span(parts.data(), count), sendPolicy::fullChunks);
}

// Decides and writes the head, once. When the connection is to carry
// another request, the unread body of this one is read first; a head larger
// than the write buffer's room goes out right away.
Step<void> HttpResponse::produceHead(std::string_view leaving) {
  if (headWritten_) return Step<void>::done();
  headWritten_ = true;
  // Nothing changes the fields until the head is written.
  const KnownFields known = findKnownFields(header_);
  planHead({.request = request_,
                    .known = known,
                    .headRequest = isHeadRequest(),
                    .status = status_,
                    .declaredLength = declaredLength_,
                    .handlerDone = handlerDone_,
                    .leaving = leaving,
                    .continuePending = body_.continueExpected() && !body_.ended(),
                    .date = stream_.worker().currentDate()},
           plan_);
  declaredLength_ = plan_.declaredLength;
  reasons_.add(plan_.reasons);
  const bool drops = request_.contentLength != 0 && !closing() && !body_.ended();
  if (drops) {
    Step<void> drop = body_.dropRest(stream_, RequestBody::DropLimit::beforeAnswer(RequestBody::dropLimit));
    if (!drop.await_ready()) return Step<void>::waiting(completeHeadAfterDrop(std::move(drop)));
  }
  return completeHead(drops);
}

Task<void> HttpResponse::completeHeadAfterDrop(Step<void> drop) {
  co_await drop;
  co_await completeHead(true);
}

Task<void> HttpResponse::writeHeadSpill() {
  const std::string_view spill = headSpill_;
  co_await stream_.write(std::span(&spill, 1));
  std::string().swap(headSpill_);
}

Step<void> HttpResponse::completeHead(bool dropped) {
  // Only the drop for this head can have given the body up: one given up
  // before would have closed the connection, and it would not have been
  // dropped. An answer on a connection that stays leaves the Connection
  // line as it is.
  const bool bodyGivenUp = dropped && body_.abandoned();
  if (bodyGivenUp || closing()) planClosingConnection(plan_, bodyGivenUp, request_.atLeast(1, 1));
  HeadRoom room = stream_.writeRoom();
  writeResponseHead(room, headSpill_, request_.atLeast(1, 1), status_, header_, plan_.lines);
  stream_.appended(room.used);
  if (headSpill_.empty()) return Step<void>::done();
  return Step<void>::waiting(writeHeadSpill());
}

// Each stage is taken at the call when it can be; the first that must wait
// hands the rest to a coroutine.
Step<ConnectionFate> HttpResponse::finishResponse() {
  handlerDone_ = true;
  if (status_ == 0) setStatus(200);
  if (buffered_ != 0 || !headWritten_) {
    Step<std::error_code> pass = passBuffered();
    if (!pass.await_ready()) return Step<ConnectionFate>::waiting(finishAfterPass(std::move(pass)));
    pass.await_resume();
  }
  return finishSending();
}

Task<ConnectionFate> HttpResponse::finishAfterPass(Step<std::error_code> pass) {
  co_await pass;
  co_return co_await finishSending();
}

// The last chunk, and the flush of an answer that does not wait in the
// write buffer for the connection loop (sendPolicy::defersAnswer).
Step<ConnectionFate> HttpResponse::finishSending() {
  const bool lastChunkDue = chunked() && !bodyEnded_;
  const bool flushes = !sendPolicy::defersAnswer(body_.ended(), bool(stream_.writeFailure()));
  if (!lastChunkDue && !flushes) return finishClosing();
  return Step<ConnectionFate>::waiting(sendThenClose(lastChunkDue));
}

Task<ConnectionFate> HttpResponse::sendThenClose(bool lastChunkDue) {
  if (lastChunkDue) {
    const std::string_view last = lastChunk;
    co_await stream_.write(std::span(&last, 1));
  }
  if (!sendPolicy::defersAnswer(body_.ended(), bool(stream_.writeFailure())))
    co_await stream_.flush(sendPolicy::answerBeforeClose(closing(), body_.ended()));
  co_return co_await finishClosing();
}

// The request body is closed once the answer has gone.
Step<ConnectionFate> HttpResponse::finishClosing() {
  responseBuffer_.release();
  Step<void> close = closeBody();
  if (!close.await_ready()) return Step<ConnectionFate>::waiting(closeThenConclude(std::move(close)));
  close.await_resume();
  return Step<ConnectionFate>::done(concludedFate());
}

Task<ConnectionFate> HttpResponse::closeThenConclude(Step<void> close) {
  co_await close;
  co_return concludedFate();
}

ConnectionFate HttpResponse::concludedFate() {
  if (!isHeadRequest() && declaredLength_ != -1 && bodyAllowedForStatus(status_) && declaredLength_ != written_)
    reasons_.add(CloseReason::lengthUnmet);
  return fate();
}

Task<ConnectionFate> HttpResponse::finishAfterFailure() {
  reasons_.add(CloseReason::handlerFailed);
  responseBuffer_.release();
  co_await stream_.flush(sendPolicy::answerBeforeClose(true, body_.ended()));
  co_await closeBody();
  co_return fate();
}

Step<void> HttpResponse::closeBody() {
  return body_.dropRest(stream_, RequestBody::DropLimit::afterAnswer(RequestBody::dropLimit),
                        request_.close ? RequestBody::ClientCloses::yes : RequestBody::ClientCloses::no);
}

// An open file into the response, along one of the routes of
// sendPolicy::fileRoute. Small files, and the first bytes of others while the
// head may still need them for the type, pass the buffers; the rest moves by
// sendfile inside the kernel when the framing allows it. A small file whose
// answer fits the socket is copied at the call.
Step<CopyResult> HttpResponse::copyFromFile(int fd, std::int64_t limit, std::int64_t offset) {
  CopyResult result;
  if (limit <= 0) return Step<CopyResult>::done(result);
  if (status_ == 0) setStatus(200);
  if (bodyClosed_) {
    result.error = make_error_code(TransportError::bodyNotAllowed);
    return Step<CopyResult>::done(result);
  }
  FileSource file{fd, offset};
  PooledBuffer copyBuffer = PooledBuffer::take(copyBufferSize);
  // A body of declared length that starts the response leaves unchanged, so
  // how it is cut into writes never shows on the wire.
  const bool wholeKnownBody = !headWritten_ && buffered_ == 0 && declaredLength_ >= 0 &&
                              limit <= declaredLength_ - written_ && bodyAllowedForStatus(status_) &&
                              !isHeadRequest() && !stream_.writeFailure();
  const bool fitsCopyBuffer = limit <= static_cast<std::int64_t>(copyBuffer.size());
  const bool typeSet = wholeKnownBody && !fitsCopyBuffer && header_.has("Content-Type");
  const sendPolicy::FileRoute route = sendPolicy::fileRoute(wholeKnownBody, fitsCopyBuffer, headWritten_, typeSet);
  if (route != sendPolicy::FileRoute::readAtOnce)
    return Step<CopyResult>::waiting(copyAlong(route, file, limit, std::move(copyBuffer)));

  const std::size_t got = readUpTo(file, copyBuffer.data(), static_cast<std::size_t>(limit), result);
  if (got == 0) return Step<CopyResult>::done(result);
  written_ += static_cast<std::int64_t>(got);
  Step<std::error_code> pass = passOn(std::string_view(copyBuffer.data(), got));
  if (!pass.await_ready())
    return Step<CopyResult>::waiting(finishCopyAtOnce(std::move(pass), std::move(copyBuffer), result, got));
  if (std::error_code error = pass.await_resume()) result.error = error;
  else result.copied = static_cast<std::int64_t>(got);
  return Step<CopyResult>::done(result);
}

// The bytes read at once wait in the copy buffer until they have passed on.
Task<CopyResult> HttpResponse::finishCopyAtOnce(Step<std::error_code> pass, PooledBuffer copyBuffer,
                                                CopyResult result, std::size_t got) {
  if (std::error_code error = co_await pass) result.error = error;
  else result.copied = static_cast<std::int64_t>(got);
  co_return result;
}

Task<CopyResult> HttpResponse::copyAlong(sendPolicy::FileRoute route, FileSource file, std::int64_t limit,
                                         PooledBuffer copyBuffer) {
  CopyResult result;
  switch (route) {
    case sendPolicy::FileRoute::readAtOnce:
      // Taken by copyFromFile itself.
      co_return result;
    case sendPolicy::FileRoute::joinBuffered:
      co_await copyThroughBody(file, limit, copyBuffer.data(), copyBuffer.size(), result);
      co_return result;
    case sendPolicy::FileRoute::headThenTransfer:
      co_await produceHead({});
      if (std::error_code error = co_await stream_.flush(sendPolicy::headBeforeFile)) {
        result.error = error;
        co_return result;
      }
      break;
    case sendPolicy::FileRoute::sniffThenTransfer: {
      std::int64_t first = std::min(limit, sendPolicy::bytesBeforeFileTransfer);
      co_await copyThroughBody(file, first, copyBuffer.data(), copyBuffer.size(), result);
      if (result.error || result.copied < first || result.copied == limit) co_return result;
      break;
    }
    case sendPolicy::FileRoute::transfer:
      break;
  }
  if (std::error_code error = co_await passBuffered()) {
    result.error = error;
    co_return result;
  }
  if (std::error_code error = co_await stream_.flush(sendPolicy::headBeforeFile)) {
    result.error = error;
    co_return result;
  }
  if (!chunked() && bodyAllowedForStatus(status_) && !isHeadRequest()) {
    // A slow reader waits long in the transfer: it holds no buffer it does
    // not need meanwhile.
    copyBuffer.release();
    if (buffered_ == 0) responseBuffer_.release();
    if (co_await sendFileBody(file, limit, result)) co_return result;
    copyBuffer = PooledBuffer::take(copyBufferSize);
  }
  co_await copyThroughBody(file, limit, copyBuffer.data(), copyBuffer.size(), result);
  co_return result;
}

inline std::size_t HttpResponse::readUpTo(FileSource& file, char* buffer, std::size_t size, CopyResult& result) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = file.read(buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = std::error_code(errno, std::system_category());
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Task<void> HttpResponse::copyThroughBody(FileSource& file, std::int64_t limit, char* buffer, std::size_t size,
                                         CopyResult& result) {
  while (result.copied < limit) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), limit - result.copied));
    ssize_t got = file.read(buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.error = std::error_code(errno, std::system_category());
      co_return;
    }
    if (got == 0) co_return;
    if (std::error_code error = co_await writeBody(std::string_view(buffer, static_cast<std::size_t>(got)))) {
      result.error = error;
      co_return;
    }
    result.copied += got;
  }
}

// Moves file bytes to the socket inside the kernel. Returns false when the
// descriptor cannot be used that way and the copy must take the buffers.
Task<bool> HttpResponse::sendFileBody(FileSource& file, std::int64_t limit, CopyResult& result) {
  std::int64_t remaining = limit - result.copied;
  // Never more than the declared length: the excess would be read as the
  // start of another response.
  if (declaredLength_ >= 0) remaining = std::min(remaining, std::max<std::int64_t>(0, declaredLength_ - written_));
  if (remaining <= 0) co_return true;
  ConnectionStream::FileTransfer transfer = co_await stream_.sendFile(
      file.fd, remaining, file.offset == fromPosition ? std::nullopt : std::optional<std::int64_t>(file.offset));
  if (file.offset != fromPosition) file.offset += transfer.sent;
  result.copied += transfer.sent;
  written_ += transfer.sent;
  if (transfer.unsupported) co_return false;
  result.error = transfer.error;
  co_return true;
}

}  // namespace site
