// HttpResponse::copyFromFile: an open file into the response. Small files,
// and the first bytes of others while the head may still need them for the
// type, pass the buffers; the rest moves by sendfile inside the kernel when
// the framing allows it.
#include "server/transport/http_response.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "server/transport/connection_stream.hpp"
#include "server/transport/send_policy.hpp"
#include "server/runtime/kernel_calls.hpp"

namespace site {
namespace {

// The first bytes of a streamed file take the ordinary path, so that the
// head waits for the file to yield data and the type can be sniffed.
constexpr std::int64_t sniffBytes = 512;

}  // namespace

Task<CopyResult> HttpResponse::copyFromFile(int fd, std::int64_t limit) {
  CopyResult result;
  if (limit <= 0) co_return result;
  if (status_ == 0) setStatus(200);
  PooledBuffer copyBuffer = PooledBuffer::take(copyBufferSize);
  // A body of declared length that starts the response leaves unchanged, so
  // how it is cut into writes never shows on the wire.
  const bool wholeKnownBody = !headWritten_ && buffered_ == 0 && declaredLength_ >= 0 &&
                              limit <= declaredLength_ - written_ && bodyAllowedForStatus(status_) &&
                              !isHeadRequest() && !stream_.writeFailure();
  if (wholeKnownBody && limit <= static_cast<std::int64_t>(copyBuffer.size())) {
    // Small enough to read at once: head and body leave in one write.
    auto got = readUpTo(fd, copyBuffer.data(), static_cast<std::size_t>(limit), result);
    if (got > 0) {
      written_ += static_cast<std::int64_t>(got);
      std::string_view bytes(copyBuffer.data(), got);
      if (std::error_code error = co_await passOn(bytes)) result.error = error;
      else result.copied = static_cast<std::int64_t>(got);
    }
    co_return result;
  }
  if (headWritten_ && limit <= static_cast<std::int64_t>(copyBuffer.size())) {
    // A small piece of a body under way (one part of a multipart answer)
    // joins the buffered bytes instead of costing a flush and a transfer.
    co_await copyThroughBody(fd, limit, copyBuffer.data(), copyBuffer.size(), result);
    co_return result;
  }
  if (wholeKnownBody && header_.has("Content-Type")) {
    // Nothing to sniff: the head goes ahead and the kernel moves the rest.
    co_await produceHead({});
    if (std::error_code error = co_await stream_.flush(sendPolicy::headWaitsForFile)) {
      result.error = error;
      co_return result;
    }
  } else if (!headWritten_) {
    // The head waits until the file has yielded its first bytes, which
    // may be needed for its type.
    std::int64_t first = std::min(limit, sniffBytes);
    co_await copyThroughBody(fd, first, copyBuffer.data(), copyBuffer.size(), result);
    if (result.error || result.copied < first || result.copied == limit) co_return result;
  }
  if (std::error_code error = co_await passBuffered()) {
    result.error = error;
    co_return result;
  }
  if (std::error_code error = co_await stream_.flush(sendPolicy::headWaitsForFile)) {
    result.error = error;
    co_return result;
  }
  if (!chunked_ && bodyAllowedForStatus(status_) && !isHeadRequest()) {
    if (co_await sendFileBody(fd, limit, result)) co_return result;
  }
  co_await copyThroughBody(fd, limit, copyBuffer.data(), copyBuffer.size(), result);
  co_return result;
}

std::size_t HttpResponse::readUpTo(int fd, char* buffer, std::size_t size, CopyResult& result) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = kernel::read(fd, buffer + got, size - got);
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

Task<void> HttpResponse::copyThroughBody(int fd, std::int64_t limit, char* buffer, std::size_t size,
                                                    CopyResult& result) {
  while (result.copied < limit) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), limit - result.copied));
    ssize_t got = kernel::read(fd, buffer, want);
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
Task<bool> HttpResponse::sendFileBody(int fd, std::int64_t limit, CopyResult& result) {
  std::int64_t remaining = limit - result.copied;
  // Never more than the declared length: the excess would be read as the
  // start of another response.
  if (declaredLength_ >= 0) remaining = std::min(remaining, std::max<std::int64_t>(0, declaredLength_ - written_));
  if (remaining <= 0) co_return true;
  ConnectionStream::FileTransfer transfer = co_await stream_.sendFile(fd, remaining);
  result.copied += transfer.sent;
  written_ += transfer.sent;
  if (transfer.unsupported) co_return false;
  result.error = transfer.error;
  co_return true;
}

}  // namespace site
