#include "server/transport/client_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "server/http/field_tokens.hpp"
#include "server/transport/handler_failure.hpp"
#include "server/transport/http_response.hpp"
#include "server/transport/peer_address.hpp"
#include "server/transport/request_body.hpp"
#include "server/transport/send_policy.hpp"

namespace site {
namespace {

// Of the body of "OPTIONS *", this much is read and dropped.
constexpr std::int64_t serverOptionsBodyLimit = 4096;
constexpr RequestBody::DropLimit serverOptionsDrop = RequestBody::DropLimit::readingToTell(serverOptionsBodyLimit);
// The drop before the handler is the one the answer's head would make.
constexpr RequestBody::DropLimit beforeHandlerDrop = RequestBody::DropLimit::beforeAnswer(RequestBody::dropLimit);
// The idle wait ends once this much of the next request is there.
constexpr std::size_t nextRequestProbeBytes = 4;

}  // namespace

ClientConnection::ClientConnection(WorkerContext& worker, int fd, PlainLogger& logger)
    : stream_(worker, fd), logger_(logger) {}

// The connection's life as a list of steps. The connection lives in this
// one coroutine frame, and the wait for readability stays here rather than
// in a step of its own, so that an idle connection is this one small frame
// and one wait, without buffers.
Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                           PeerAddress peer) {
  ClientConnection connection(worker, fd, logger);
  ConnectionFate fate = ConnectionFate::close;
  // A failure that escapes the connection's own code, beyond its handler's,
  // ends this connection alone; so does running out of memory anywhere on
  // its road.
  try {
    connection.notePeer(peer);
    // The first request usually arrives with the connection; later ones are
    // awaited until four bytes of them are there.
    for (std::size_t wanted = 1;; wanted = nextRequestProbeBytes) {
      connection.stream_.takeReadBuffer();
      std::optional<std::error_code> arrived = connection.readRequestStart(wanted);
      while (!arrived) {
        connection.stream_.releaseBuffers();
        std::error_code error = co_await connection.stream_.socket().waitReadable();
        connection.stream_.takeReadBuffer();
        arrived = error ? error : connection.readRequestStart(wanted);
      }
      if (*arrived) break;
      fate = co_await connection.serveRequest(handler);
      if (fate != ConnectionFate::reuse) break;
      // A deferred answer leaves once the loop has served the other
      // connections that were ready (sendPolicy::defersAnswer).
      if (connection.stream_.holdsUnsent()) {
        co_await worker.loop().yieldToOthers();
        if (co_await connection.stream_.flush()) break;
      }
    }
    co_await connection.closeDown(fate);
  } catch (...) {
    connection.logEscapedFailure();
  }
}

// Outside the coroutine, so that its frame keeps none of the line's
// temporaries; called while the failure is being handled. A line that
// cannot be made for want of memory is not said; any other failure of the
// logger is beyond what a connection can handle, and escapes.
void ClientConnection::logEscapedFailure() {
  try {
    logger_.logLine(handlerFailureLine(peer_.text()));
  } catch (const std::bad_alloc&) {
  }
}

// Outside the coroutine, like logEscapedFailure, so that the frame of every
// exchange keeps no line; called while the handler's failure is handled.
void ClientConnection::logHandlerFailure(const IncomingRequest& request) {
  logger_.logLine(handlerFailureLine(request.remoteAddr()));
}

void ClientConnection::notePeer(const PeerAddress& peer) {
  peer_ = peer;
  if (peer_.family != PeerAddress::Family::none) return;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(stream_.socket().native(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
    peer_ = PeerAddress::of(reinterpret_cast<sockaddr*>(&address), length);
}

std::string ClientConnection::peerText(const void* peer) { return static_cast<const PeerAddress*>(peer)->text(); }

// Reads what the kernel holds until `wanted` bytes of a request are there.
// An empty error then; the end of the stream or a failure; nullopt when the
// rest must be waited for. A read that filled the buffer may have left more
// in the kernel, and the loop reports only new arrivals: those bytes are
// read before any wait, which would sleep on them. After a read that came
// back short, there is nothing to read until the next arrival.
std::optional<std::error_code> ClientConnection::readRequestStart(std::size_t wanted) {
  while (stream_.buffered().size() < wanted) {
    std::optional<std::error_code> now = stream_.tryRead();
    if (!now || *now) return now;
  }
  return std::error_code{};
}

Task<void> ClientConnection::closeDown(ConnectionFate fate) {
  // A last answer that may wait leaves, with the close, after the other
  // connections that were ready, as the answers of open connections do.
  if (stream_.holdsUnsent()) co_await stream_.worker().loop().yieldToOthers();
  if (fate == ConnectionFate::halfCloseThenClose) {
    co_await stream_.flush();
    stream_.shutdownSend();
    co_await stream_.worker().loop().sleepFor(sendPolicy::halfCloseWait);
  }
  co_await stream_.flush(sendPolicy::lastBytes);
  stream_.close();
  stream_.releaseBuffers();
}

// run() has taken the read buffer. A connection that waits for the rest of
// a head holds the bytes so far, in this small frame: the request record is
// taken once the head is whole, and what answering needs is in a frame of
// its own.
Task<ConnectionFate> ClientConnection::serveRequest(RequestHandler& handler) {
  std::optional<PooledRequest> pooled;
  beginRequestHead();
  ParsedHead head = co_await readRequestHead(pooled);
  if (head.failure != HeadFailure::none) {
    co_await answerHeadFailure(head.failure);
    CloseReasons reasons{CloseReason::headRefused};
    if (head.failure == HeadFailure::tooLarge) reasons.add(CloseReason::headTooLarge);
    co_return connectionFate(reasons, nullptr, stream_);
  }
  co_return co_await answerRequest(handler, pooled->get(), head);
}

Task<ConnectionFate> ClientConnection::answerRequest(RequestHandler& handler, IncomingRequest& request,
                                                    const ParsedHead& head) {
  previousWasPost_ = request.hasMethod("POST");
  request.setPeer(&peer_, &peerText);

  RequestBody body(request, head.bodyRunsToEndOfStream);
  HttpResponse response(stream_, request, body);
  if (head.isPreface || head.framingDisputed) response.noteCloseReason(CloseReason::headInDoubt);

  if (refuseUnmetExpectation(request, body, response)) {
  } else if (isServerOptions(request)) {
    co_await answerServerOptions(request, body, response);
  } else {
    if (dropsBodyBeforeHandler(request, body, response))
      co_await body.dropRest(stream_, beforeHandlerDrop);
    bool failed = false;
    try {
      co_await handler.handle(response, request);
    } catch (...) {
      logHandlerFailure(request);
      failed = true;
    }
    if (failed) co_return co_await response.finishAfterFailure();
  }
  co_return co_await response.finishResponse();
}

// The head of an answer on a connection that stays drops the unread body
// before it goes. Where the request alone tells that the connection stays,
// the drop runs before the handler, so that a body still on its way holds
// the connection's buffers and the count left to drop, and no handler, open
// file or answer. An HTTP/1.0 keep-alive depends on how the answer ends,
// and its body is dropped by the head.
inline bool ClientConnection::dropsBodyBeforeHandler(const IncomingRequest& request, const RequestBody& body,
                                                     const HttpResponse& response) {
  return request.contentLength != 0 && !body.ended() && request.atLeast(1, 1) && !request.close &&
         !body.continueExpected() && response.fate() == ConnectionFate::reuse;
}

// The server's own answers say that the connection closes as a handler
// would, among their fields.
void ClientConnection::sayClose(HttpResponse& response) { response.header().set("Connection", "close"); }

// An "Expect" other than 100-continue is answered 417, without the handler.
bool ClientConnection::refuseUnmetExpectation(const IncomingRequest& request, RequestBody& body,
                                              HttpResponse& response) {
  std::string_view expect = request.field(RequestField::expect);
  if (hasToken(expect, "100-continue")) {
    if (request.atLeast(1, 1) && request.contentLength != 0) body.markContinueExpected();
    return false;
  }
  if (expect.empty()) return false;
  response.noteCloseReason(CloseReason::expectationRefused);
  sayClose(response);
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
  co_await body.dropRest(stream_, serverOptionsDrop);
  if (body.abandoned()) sayClose(response);
}

// The answer passes the write buffer and is sent at once; a failed send is
// recorded on the stream, where the fate reads it.
Task<void> ClientConnection::answerHeadFailure(HeadFailure failure) {
  std::string_view answer = headFailureAnswer(failure);
  if (answer.empty()) co_return;
  const std::string_view parts[] = {answer};
  if (!co_await stream_.write(parts)) co_await stream_.flush();
}

void ClientConnection::beginRequestHead() {
  // What is buffered already came from the socket for this head: the first
  // read of a connection and the idle wait read without the allowance.
  stream_.setReadAllowance(headAllowance - std::min(headAllowance, stream_.buffered().size()));
  if (previousWasPost_) stream_.consume(leadingNewlinesAfterPost(stream_.buffered()));
  stream_.compactReadBuffer();
  headScanned_ = 0;
  requestLineChecked_ = false;
}

// A head that is already buffered whole, as most are, is parsed at once.
Step<ParsedHead> ClientConnection::readRequestHead(std::optional<PooledRequest>& request) {
  if (std::optional<ParsedHead> head = takeHead(request, HeadInput::complete)) return Step<ParsedHead>::done(*head);
  return Step<ParsedHead>::waiting(readRestOfHead(request));
}

// Reads within the allowance until takeHead has the head.
Task<ParsedHead> ClientConnection::readRestOfHead(std::optional<PooledRequest>& request) {
  HeldHeads::Registration held(stream_.worker().heldHeads(), stream_.socket());
  for (;;) {
    std::error_code error = co_await readHeadMore();
    if (error && error != TransportError::endOfStream) {
      endHead(std::string_view::npos);
      co_return ParsedHead{HeadFailure::endOfStream};
    }
    const HeadInput input = error ? HeadInput::endOfStream : HeadInput::complete;
    if (std::optional<ParsedHead> head = takeHead(request, input)) co_return *head;
  }
}

// The head parsed from what has been read into a request record taken
// now, or nullopt when more must be read. `input` says whether more can come.
std::optional<ParsedHead> ClientConnection::takeHead(std::optional<PooledRequest>& request, HeadInput input) {
  std::string_view bytes = headBytes();
  // Bytes that end with an empty line hold a whole head, whose end the
  // parse finds; others are searched for one first.
  if (!endsWithEmptyLine(bytes)) {
    std::size_t scanned = headScanned_;
    const std::size_t headEnd = findHeadEnd(bytes, scanned);
    headScanned_ = static_cast<std::uint32_t>(scanned);
    if (headEnd != std::string_view::npos) {
      bytes = bytes.substr(0, headEnd);
    } else if (input == HeadInput::complete) {
      if (!requestLineChecked_ && hasMalformedRequestLine(bytes, requestLineChecked_)) {
        endHead(headEnd);
        return ParsedHead{HeadFailure::malformed};
      }
      if (stream_.readAllowance() != 0) return std::nullopt;
      input = HeadInput::allowanceUsedUp;
    } else if (bytes.empty()) {
      endHead(headEnd);
      return ParsedHead{HeadFailure::endOfStream};
    }
  }
  if (!request) request.emplace(stream_.worker());
  std::size_t headEnd;
  ParsedHead head = parseRequestHead(bytes, input, request->get(), headEnd);
  endHead(headEnd);
  return head;
}

// Leaves what followed the head buffered for the next request.
void ClientConnection::endHead(std::size_t headEnd) {
  stream_.setReadAllowance(SIZE_MAX);
  if (largeHead_) {
    // What followed the head came with its last read, so it fits the buffer.
    std::string_view rest = headEnd == std::string_view::npos ? std::string_view{}
                                                               : std::string_view(*largeHead_).substr(headEnd);
    stream_.replaceBuffered(rest);
    largeHead_.reset();
  } else if (headEnd != std::string_view::npos) {
    stream_.consume(headEnd);
  }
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
  if (largeHead_) return *largeHead_;
  return stream_.buffered();
}

Task<std::error_code> ClientConnection::readHeadMore() {
  if (!largeHead_ && stream_.readBufferFull()) {
    largeHead_ = std::make_unique<std::string>(stream_.buffered());
    stream_.consume(stream_.buffered().size());
  }
  if (!largeHead_) co_return co_await stream_.readMore();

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
