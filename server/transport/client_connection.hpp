#pragma once

// One accepted socket from its first request to its close: the loop that
// reads request heads, has the handler answer each, and closes down. The
// buffered socket I/O it and the responses use is ConnectionStream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "server/http/request_head.hpp"
#include "server/http/response_sink.hpp"
#include "server/logging/plain_logger.hpp"
#include "server/runtime/step.hpp"
#include "server/runtime/task.hpp"
#include "server/transport/connection_fate.hpp"
#include "server/transport/connection_stream.hpp"
#include "server/transport/peer_address.hpp"
#include "server/transport/worker_context.hpp"

namespace site {

class HttpResponse;
class RequestBody;

// Serves one accepted socket until it closes. The socket must be in
// non-blocking mode: reads and writes go straight to the kernel.
// Takes ownership of `fd`, which the loop's thread alone serves. `logger`
// receives the line of a failed handler; `peer` is the peer's address when
// the acceptor already has it.
Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                           PeerAddress peer = {});

// One accepted socket and the requests read from it, strictly one after
// another, through its ConnectionStream. serveConnection is the one way in.
class ClientConnection {
 public:
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

 private:
  friend Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                                    PeerAddress peer);
  ClientConnection(WorkerContext& worker, int fd, PlainLogger& logger);

  // The steps of serveConnection(), in their order.
  void notePeer(const PeerAddress& peer);
  static std::string peerText(const void* peer);
  // Logs the failure being handled as a handler's failure is logged.
  void logEscapedFailure();
  // Logs the failure of the handler being handled.
  void logHandlerFailure(const IncomingRequest& request);
  std::optional<std::error_code> readRequestStart(std::size_t wanted);
  Task<ConnectionFate> serveRequest(RequestHandler& handler);
  Task<ConnectionFate> answerRequest(RequestHandler& handler, IncomingRequest& request, const ParsedHead& head);

  // The steps of serveRequest(): the head.
  void beginRequestHead();
  Step<ParsedHead> readRequestHead(std::optional<PooledRequest>& request);
  Task<ParsedHead> readRestOfHead(std::optional<PooledRequest>& request);
  std::optional<ParsedHead> takeHead(std::optional<PooledRequest>& request, HeadInput input);
  void endHead(std::size_t headEnd);
  Task<std::error_code> readHeadMore();
  Task<void> answerHeadFailure(HeadFailure failure);

  // The steps of answerRequest(): the body, the server's own answers.
  // Inlined: every request asks it.
  [[gnu::always_inline]] static bool dropsBodyBeforeHandler(const IncomingRequest& request, const RequestBody& body,
                                                            const HttpResponse& response);
  static void sayClose(HttpResponse& response);
  bool refuseUnmetExpectation(const IncomingRequest& request, RequestBody& body, HttpResponse& response);
  static bool isServerOptions(const IncomingRequest& request);
  Task<void> answerServerOptions(const IncomingRequest& request, RequestBody& body, HttpResponse& response);

  // Flushes, half-closes and waits when the fate says so, closes.
  Task<void> closeDown(ConnectionFate fate);
  std::string_view headBytes() const;
  static bool hasMalformedRequestLine(std::string_view bytes, bool& checked);

  ConnectionStream stream_;
  PlainLogger& logger_;
  // Its text is made only for a line or a handler that asks for it.
  PeerAddress peer_;
  // Only while a head is larger than the read buffer.
  std::unique_ptr<std::string> largeHead_;
  // How far the head has been searched for its end (within the head
  // allowance), and whether its request line has been checked. Small, as
  // this object is most of what an idle connection holds.
  std::uint32_t headScanned_ = 0;
  bool requestLineChecked_ = false;
  bool previousWasPost_ = false;
};

}  // namespace site
