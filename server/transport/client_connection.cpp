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
#include "server/transport/send_policy.hpp"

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

Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler) {
  return serveConnection(worker, fd, handler, plainLogger(), {});
}

Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                           std::string peerAddress) {
  return ClientConnection::run(worker, fd, handler, logger, std::move(peerAddress));
}

ClientConnection::ClientConnection(WorkerContext& worker, int fd, PlainLogger& logger)
    : stream_(worker, fd), logger_(logger) {}

// The connection's life as a list of steps. The wait for readability stays
// in this frame rather than in a step of its own, so that an idle
// connection is this one small frame and one wait, without buffers.
Task<void> ClientConnection::run(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                                 std::string peerAddress) {
  ClientConnection connection(worker, fd, logger);
  connection.notePeer(std::move(peerAddress));
  AfterRequest after = AfterRequest::close;
  // The first request usually arrives with the connection; later ones are
  // awaited until four bytes of them are there.
  for (std::size_t wanted = 1;; wanted = nextRequestProbeBytes) {
    connection.stream_.takeBuffers();
    std::optional<std::error_code> arrived = connection.readRequestStart(wanted);
    while (!arrived) {
      connection.stream_.releaseBuffers();
      std::error_code error = co_await connection.stream_.socket().waitReadable();
      connection.stream_.takeBuffers();
      arrived = error ? error : connection.readRequestStart(wanted);
    }
    if (*arrived) break;
    after = co_await connection.serveRequest(handler);
    if (after != AfterRequest::nextRequest) break;
    // A deferred answer leaves once the loop has served the other
    // connections that were ready (sendPolicy::defersAnswer).
    if (connection.stream_.takeDeferredFlush()) {
      co_await worker.loop().yieldToOthers();
      if (co_await connection.stream_.flush()) break;
    }
  }
  co_await connection.closeDown(after == AfterRequest::halfCloseThenClose);
}

void ClientConnection::notePeer(std::string peerAddress) {
  remoteAddr_ = std::move(peerAddress);
  if (!remoteAddr_.empty()) return;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(stream_.socket().native(), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
    remoteAddr_ = peerAddressText(reinterpret_cast<sockaddr*>(&peer), length);
}

// Reads what the kernel holds until `wanted` bytes of a request are there.
// An empty error then; the end of the stream or a failure; nullopt when the
// rest must be waited for. A read that filled the buffer may have left more
// in the kernel, and the loop reports only new arrivals: those bytes are
// read before any wait, which would sleep on them.
std::optional<std::error_code> ClientConnection::readRequestStart(std::size_t wanted) {
  while (stream_.buffered().size() < wanted) {
    std::optional<std::error_code> now = stream_.tryRead();
    if (!now || *now) return now;
  }
  return std::error_code{};
}

Task<void> ClientConnection::closeDown(bool halfClose) {
  // A last answer that may wait leaves, with the close, after the other
  // connections that were ready, as the answers of open connections do.
  if (stream_.takeDeferredFlush()) co_await stream_.worker().loop().yieldToOthers();
  if (halfClose) co_await halfCloseAndWait();
  co_await stream_.flush(sendPolicy::lastBytesWaitForClose);
  // Bytes the kernel holds back leave now, before a close could reset them.
  if (stream_.heldBack()) stream_.socket().shutdownSend();
  stream_.socket().close();
  stream_.releaseBuffers();
}

Task<void> ClientConnection::halfCloseAndWait() {
  co_await stream_.flush();
  stream_.socket().shutdownSend();
  stream_.notePushed();
  co_await stream_.worker().loop().sleepFor(halfCloseWait);
}

// run() has taken the stream's buffers.
Task<ClientConnection::AfterRequest> ClientConnection::serveRequest(RequestHandler& handler) {
  PooledRequest pooled(stream_.worker());
  IncomingRequest& request = pooled.get();
  beginRequestHead();
  ParsedHead head = co_await readRequestHead(request);
  if (head.failure != HeadFailure::none) {
    co_await answerHeadFailure(head.failure);
    co_return head.failure == HeadFailure::tooLarge ? AfterRequest::halfCloseThenClose : AfterRequest::close;
  }
  previousWasPost_ = request.hasMethod("POST");
  request.remoteAddr = remoteAddr_;

  RequestBody body(request, head.bodyRunsToEndOfStream);
  HttpResponse response(stream_, request, body);
  if (head.isPreface || head.framingDisputed) response.setCloseAfterResponse();

  const bool refused = refuseUnmetExpectation(request, body, response);
  if (refused) {
  } else if (isServerOptions(request)) {
    co_await answerServerOptions(request, body, response);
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
  co_await response.finishResponse();
  co_await dropUnreadBody(request, body, response);
  if (refused) co_return AfterRequest::close;
  if (response.shouldReuseConnection()) co_return AfterRequest::nextRequest;
  if (response.bodyLimitHit() || body.closedEarly()) co_return AfterRequest::halfCloseThenClose;
  co_return AfterRequest::close;
}

// An "Expect" other than 100-continue is answered 417, without the handler.
bool ClientConnection::refuseUnmetExpectation(const IncomingRequest& request, RequestBody& body,
                                              HttpResponse& response) {
  std::string_view expect = request.header.get("Expect");
  if (hasToken(expect, "100-continue")) {
    if (request.atLeast(1, 1) && request.contentLength != 0) body.markContinueExpected();
    return false;
  }
  if (expect.empty()) return false;
  response.header().set("Connection", "close");
  response.writeStatus(417);
  return true;
}

bool ClientConnection::isServerOptions(const IncomingRequest& request) {
  return request.hasMethod("OPTIONS") && std::string_view(request.target) == "*";
}

// "OPTIONS *" is the server's to answer: an empty 200, its body dropped.
Task<void> ClientConnection::answerServerOptions(const IncomingRequest& request, RequestBody& body,
                                                 HttpResponse& response) {
  response.header().set("Content-Length", "0");
  if (request.contentLength == 0) co_return;
  RequestBody::DropResult dropped = co_await body.drop(stream_, serverOptionsBodyLimit + 1);
  if (dropped.dropped > serverOptionsBodyLimit) {
    response.header().set("Connection", "close");
    response.hitBodyLimit();
  }
}

// What the handler left of the request body is read and dropped, so that
// the connection can carry the next request.
Step<void> ClientConnection::dropUnreadBody(const IncomingRequest& request, RequestBody& body,
                                            HttpResponse& response) {
  Step<void> drop = body.close(stream_, request.close);
  if (!drop.await_ready()) return Step<void>::waiting(dropThenJudge(std::move(drop), body, response));
  if (body.failed()) response.setCloseAfterResponse();
  return Step<void>::done();
}

Task<void> ClientConnection::dropThenJudge(Step<void> drop, RequestBody& body, HttpResponse& response) {
  co_await drop;
  // What is left on the wire cannot be trusted as the start of a request.
  if (body.failed()) response.setCloseAfterResponse();
}

Task<void> ClientConnection::answerHeadFailure(HeadFailure failure) {
  std::string_view answer = headFailureAnswer(failure);
  std::string_view parts[] = {answer};
  if (!answer.empty()) co_await stream_.sendAll(parts);
}

void ClientConnection::beginRequestHead() {
  // What is buffered already came from the socket for this head: the first
  // read of a connection and the idle wait read without the allowance.
  stream_.setReadAllowance(headAllowance - std::min(headAllowance, stream_.buffered().size()));
  if (previousWasPost_) stream_.consume(leadingNewlinesAfterPost(stream_.buffered()));
  stream_.compactReadBuffer();
}

// A head that is already buffered whole, as most are, is parsed at once;
// otherwise the rest is read first.
Step<ParsedHead> ClientConnection::readRequestHead(IncomingRequest& request) {
  std::size_t scanned = 0;
  std::size_t headEnd = findHeadEnd(stream_.buffered(), scanned);
  if (headEnd == std::string_view::npos) return Step<ParsedHead>::waiting(readRestOfHead(request));
  stream_.setReadAllowance(SIZE_MAX);
  ParsedHead head = parseRequestHead(stream_.buffered().substr(0, headEnd), HeadInput::complete, request);
  stream_.consume(headEnd);
  return Step<ParsedHead>::done(head);
}

// Reads one head within the allowance, growing past the read buffer only
// for a head that does not fit it. Bytes after the head stay buffered.
// beginRequestHead has prepared the buffer.
Task<ParsedHead> ClientConnection::readRestOfHead(IncomingRequest& request) {
  std::size_t scanned = 0;
  std::size_t headEnd = std::string_view::npos;
  HeadInput input = HeadInput::complete;
  bool requestLineChecked = false;
  for (;;) {
    headEnd = findHeadEnd(headBytes(), scanned);
    if (headEnd != std::string_view::npos) break;
    if (!requestLineChecked && hasMalformedRequestLine(headBytes(), requestLineChecked)) {
      stream_.setReadAllowance(SIZE_MAX);
      co_return ParsedHead{HeadFailure::malformed};
    }
    if (stream_.readAllowance() == 0) {
      input = HeadInput::allowanceUsedUp;
      break;
    }
    std::error_code error = co_await readHeadMore();
    if (error == TransportError::endOfStream) {
      input = HeadInput::endOfStream;
      break;
    }
    if (error) {
      stream_.setReadAllowance(SIZE_MAX);
      co_return ParsedHead{HeadFailure::endOfStream};
    }
  }
  stream_.setReadAllowance(SIZE_MAX);

  std::string_view bytes = headBytes();
  if (input == HeadInput::endOfStream && bytes.empty()) co_return ParsedHead{HeadFailure::endOfStream};
  if (input == HeadInput::complete) bytes = bytes.substr(0, headEnd);
  ParsedHead head = parseRequestHead(bytes, input, request);

  if (usingLargeHead_) {
    // What followed the head came with its last read, so it fits the buffer.
    std::string_view rest = headEnd == std::string_view::npos ? std::string_view{}
                                                               : std::string_view(*largeHead_).substr(headEnd);
    stream_.replaceBuffered(rest);
    largeHead_.reset();
    usingLargeHead_ = false;
  } else if (headEnd != std::string_view::npos) {
    stream_.consume(headEnd);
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
  return stream_.buffered();
}

Task<std::error_code> ClientConnection::readHeadMore() {
  if (!usingLargeHead_ && stream_.readBufferFull()) {
    largeHead_ = std::make_unique<std::string>(stream_.buffered());
    stream_.consume(stream_.buffered().size());
    usingLargeHead_ = true;
  }
  if (!usingLargeHead_) co_return co_await stream_.readMore();

  // Reads no larger than the read buffer, so that what follows the head
  // fits back into it.
  std::string& head = *largeHead_;
  std::size_t old = head.size();
  std::size_t want = std::min(stream_.readBufferSize(), stream_.readAllowance());
  head.resize(old + want);
  auto [error, got] = co_await stream_.receive(head.data() + old, want);
  head.resize(old + got);
  stream_.setReadAllowance(stream_.readAllowance() - got);
  co_return got > 0 ? std::error_code{} : error;
}

}  // namespace site
