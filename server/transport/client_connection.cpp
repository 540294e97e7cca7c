#include "server/transport/client_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "server/http/field_tokens.hpp"
#include "server/transport/handler_failure.hpp"
#include "server/transport/http_response.hpp"
#include "server/transport/peer_address.hpp"
#include "server/transport/request_body.hpp"
#include "server/transport/request_recycling.hpp"

namespace site {
namespace {

using namespace std::chrono_literals;

// Time for the peer to read an answer before the close can reset it.
constexpr auto halfCloseWait = 500ms;
// Of the body of "OPTIONS *", this much is read and dropped.
constexpr std::int64_t serverOptionsBodyLimit = 4096;
// The idle wait ends once this much of the next request is there.
constexpr std::size_t nextRequestProbeBytes = 4;

}  // namespace

Task<void> serveConnection(EventLoop& loop, int fd, RequestHandler& handler) {
  return serveConnection(loop, fd, handler, plainLogger(), {});
}

Task<void> serveConnection(EventLoop& loop, int fd, RequestHandler& handler, PlainLogger& logger,
                           std::string peerAddress) {
  return ClientConnection::run(loop, fd, handler, logger, std::move(peerAddress));
}

ClientConnection::ClientConnection(EventLoop& loop, int fd, PlainLogger& logger)
    : socket_(loop, fd), logger_(logger) {}

// The waits for readability stay in this frame rather than in helpers of
// their own, so that an idle connection is one small frame and one wait.
Task<void> ClientConnection::run(EventLoop& loop, int fd, RequestHandler& handler, PlainLogger& logger,
                                 std::string peerAddress) {
  ClientConnection connection(loop, fd, logger);
  std::error_code error;
  connection.remoteAddr_ = std::move(peerAddress);
  if (connection.remoteAddr_.empty()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
      connection.remoteAddr_ = peerAddressText(reinterpret_cast<sockaddr*>(&peer), length);
  }

  // The first request usually arrives with the connection; a connection
  // that has sent nothing yet holds no buffer while it waits. One wait and
  // one call of serveRequest keep this frame, which an idle connection
  // holds, small.
  connection.takeBuffers();
  // An end or a failure is seen again by the head read that follows.
  bool mustWait = !connection.readMoreNow();
  // After a request: idle until four bytes of the next one are there.
  bool probing = false;
  bool halfClose = false;
  for (;;) {
    // No wait while the kernel may still hold bytes: after a read that
    // filled the buffer, no new edge would come for them.
    if (mustWait && connection.readFilled_) {
      std::optional<std::error_code> now = connection.readMoreNow();
      if (now && (error = *now)) break;
      mustWait = !now;
    }
    if (mustWait) {
      connection.releaseBuffers();
      if ((error = co_await connection.socket_.waitReadable())) break;
      connection.takeBuffers();
      // The wake may be early: until bytes are there, wait again without
      // holding the buffers.
      std::optional<std::error_code> now = connection.readMoreNow();
      if (!now) continue;
      if ((error = *now)) break;
      mustWait = false;
    }
    if (probing && connection.buffered().size() < nextRequestProbeBytes) {
      std::optional<std::error_code> now = connection.readMoreNow();
      if (!now) mustWait = true;
      else if ((error = *now)) break;
      continue;
    }
    probing = false;
    AfterRequest after = co_await connection.serveRequest(handler);
    if (after != AfterRequest::nextRequest) {
      halfClose = after == AfterRequest::halfCloseThenClose;
      break;
    }
    if (connection.flushDeferred_) {
      // The answer leaves once the loop has served the other connections
      // that were ready. Answers that leave one after another wake a waiting
      // client less often than answers spread between the work of a turn.
      connection.flushDeferred_ = false;
      co_await loop.yieldToOthers();
      if (!connection.flushNow() && (error = co_await connection.flush())) break;
      if (connection.writeFailure()) break;
    }
    // An empty buffer after a short read means the kernel holds nothing
    // more: wait at once. After a read that filled the buffer the next
    // request may already wait in the kernel, and the loop reports only new
    // arrivals: it is read first.
    probing = true;
    mustWait = connection.buffered().empty() && !connection.readFilled_;
  }
  co_await connection.closeDown(halfClose);
}

Task<void> ClientConnection::closeDown(bool halfClose) {
  // A last answer that may wait leaves, with the close, after the other
  // connections that were ready, as the answers of open connections do.
  if (std::exchange(flushDeferred_, false)) co_await socket_.loop().yieldToOthers();
  if (halfClose) co_await halfCloseAndWait();
  if (!flushNow(true)) co_await flush(true);
  // The last bytes were held back to leave in one segment with the FIN.
  // Shutting down sends them now: a close that finds unread input resets
  // the connection and would drop bytes still waiting in the kernel.
  if (heldBack_) socket_.shutdownSend();
  socket_.close();
  releaseBuffers();
}

Task<void> ClientConnection::halfCloseAndWait() {
  co_await flush();
  socket_.shutdownSend();
  heldBack_ = false;
  co_await socket_.loop().sleepFor(halfCloseWait);
}

Task<ClientConnection::AfterRequest> ClientConnection::serveRequest(RequestHandler& handler) {
  takeBuffers();
  PooledRequest pooled;
  IncomingRequest& request = pooled.get();
  beginRequestHead();
  std::optional<ParsedHead> complete = requestHeadNow(request);
  ParsedHead head = complete ? *complete : co_await readRequestHead(request);
  if (head.failure != HeadFailure::none) {
    co_await answerHeadFailure(head.failure);
    co_return head.failure == HeadFailure::tooLarge ? AfterRequest::halfCloseThenClose : AfterRequest::close;
  }
  previousWasPost_ = request.hasMethod("POST");
  request.remoteAddr = remoteAddr_;

  RequestBody body(request, head.bodyRunsToEndOfStream);
  HttpResponse response(*this, request, body);
  if (head.isPreface || head.framingDisputed) response.setCloseAfterResponse();

  std::string_view expect = request.header.get("Expect");
  if (hasToken(expect, "100-continue")) {
    if (request.atLeast(1, 1) && request.contentLength != 0) body.markContinueExpected();
  } else if (!expect.empty()) {
    response.header().set("Connection", "close");
    response.writeStatus(417);
    co_await response.finishResponse();
    co_return AfterRequest::close;
  }

  if (request.hasMethod("OPTIONS") && std::string_view(request.target) == "*") {
    response.header().set("Content-Length", "0");
    if (request.contentLength != 0) {
      RequestBody::DropResult dropped = co_await body.drop(*this, serverOptionsBodyLimit + 1);
      if (dropped.dropped > serverOptionsBodyLimit) {
        response.header().set("Connection", "close");
        response.hitBodyLimit();
      }
    }
  } else {
    std::string failure;
    try {
      co_await handler.handle(response, request);
    } catch (const std::exception& e) {
      failure = handlerFailureLine(remoteAddr_, e.what());
    } catch (...) {
      failure = handlerFailureLine(remoteAddr_, "unknown failure");
    }
    if (!failure.empty()) {
      logger_.logLine(failure);
      // What the handler passed on reaches the peer; what its response still
      // buffers is lost.
      co_return AfterRequest::close;
    }
  }

  // Most responses end without a wait, and then without a coroutine.
  if (!response.finishNow()) co_await response.finishRest();
  if (response.shouldReuseConnection()) co_return AfterRequest::nextRequest;
  if (response.bodyLimitHit() || body.closedEarly()) co_return AfterRequest::halfCloseThenClose;
  co_return AfterRequest::close;
}

Task<void> ClientConnection::answerHeadFailure(HeadFailure failure) {
  std::string_view answer = headFailureAnswer(failure);
  std::string_view parts[] = {answer};
  if (!answer.empty()) co_await sendAll(parts);
}

void ClientConnection::beginRequestHead() {
  // What is buffered already came from the socket for this head: the first
  // read of a connection and the idle wait read without the allowance.
  readAllowance_ = headAllowance - std::min(headAllowance, buffered().size());
  if (previousWasPost_) consume(leadingNewlinesAfterPost(buffered()));
  compactReadBuffer();
}

// A head that is already buffered whole, as most are, needs no wait.
std::optional<ParsedHead> ClientConnection::requestHeadNow(IncomingRequest& request) {
  std::size_t scanned = 0;
  std::size_t headEnd = findHeadEnd(buffered(), scanned);
  if (headEnd == std::string_view::npos) return std::nullopt;
  readAllowance_ = SIZE_MAX;
  ParsedHead head = parseRequestHead(buffered().substr(0, headEnd), HeadInput::complete, request);
  consume(headEnd);
  return head;
}

// Reads one head within the allowance, growing past the read buffer only
// for a head that does not fit it. Bytes after the head stay buffered.
// beginRequestHead has prepared the buffer.
Task<ParsedHead> ClientConnection::readRequestHead(IncomingRequest& request) {
  std::size_t scanned = 0;
  std::size_t headEnd = std::string_view::npos;
  HeadInput input = HeadInput::complete;
  bool requestLineChecked = false;
  for (;;) {
    headEnd = findHeadEnd(headBytes(), scanned);
    if (headEnd != std::string_view::npos) break;
    if (!requestLineChecked && hasMalformedRequestLine(headBytes(), requestLineChecked)) {
      readAllowance_ = SIZE_MAX;
      co_return ParsedHead{HeadFailure::malformed};
    }
    if (readAllowance_ == 0) {
      input = HeadInput::allowanceUsedUp;
      break;
    }
    std::error_code error = co_await readHeadMore();
    if (error == TransportError::endOfStream) {
      input = HeadInput::endOfStream;
      break;
    }
    if (error) {
      readAllowance_ = SIZE_MAX;
      co_return ParsedHead{HeadFailure::endOfStream};
    }
  }
  readAllowance_ = SIZE_MAX;

  std::string_view bytes = headBytes();
  if (input == HeadInput::endOfStream && bytes.empty()) co_return ParsedHead{HeadFailure::endOfStream};
  if (input == HeadInput::complete) bytes = bytes.substr(0, headEnd);
  ParsedHead head = parseRequestHead(bytes, input, request);

  if (usingLargeHead_) {
    // What followed the head came with its last read, so it fits the buffer.
    std::string_view rest = headEnd == std::string_view::npos ? std::string_view{}
                                                               : std::string_view(*largeHead_).substr(headEnd);
    if (!rest.empty()) std::memcpy(readBuffer_.data(), rest.data(), rest.size());
    readStart_ = 0;
    readEnd_ = rest.size();
    largeHead_.reset();
    usingLargeHead_ = false;
  } else if (headEnd != std::string_view::npos) {
    consume(headEnd);
  }
  co_return head;
}

// A request line that cannot be right is answered as soon as it is
// complete, without waiting for the rest of a head that may never come.
bool ClientConnection::hasMalformedRequestLine(std::string_view bytes, bool& checked) {
  std::size_t lineEnd = bytes.find('\n');
  if (lineEnd == std::string_view::npos) return false;
  checked = true;
  // The line alone, as a head without fields: only the line can fail it
  // as malformed.
  std::string probe(bytes.substr(0, lineEnd + 1));
  probe.append("\r\n");
  IncomingRequest scratch;
  return parseRequestHead(probe, HeadInput::complete, scratch).failure == HeadFailure::malformed;
}

std::string_view ClientConnection::headBytes() const {
  if (usingLargeHead_) return *largeHead_;
  return buffered();
}

Task<std::error_code> ClientConnection::readHeadMore() {
  if (!usingLargeHead_ && readStart_ == 0 && readEnd_ == readBuffer_.size()) {
    largeHead_ = std::make_unique<std::string>(readBuffer_.data(), readEnd_);
    readStart_ = readEnd_ = 0;
    usingLargeHead_ = true;
  }
  if (!usingLargeHead_) co_return co_await readMore();

  // Reads no larger than the read buffer, so that what follows the head
  // fits back into it.
  std::string& head = *largeHead_;
  std::size_t old = head.size();
  std::size_t want = std::min(readBuffer_.size(), readAllowance_);
  head.resize(old + want);
  auto [error, got] = co_await receive(head.data() + old, want);
  head.resize(old + got);
  readAllowance_ -= got;
  co_return got > 0 ? std::error_code{} : error;
}

}  // namespace site
