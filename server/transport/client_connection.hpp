#pragma once

// One accepted socket from its first request to its close: the loop that
// reads request heads, has the handler answer each, and closes down. The
// buffered socket I/O it and the responses use is ConnectionStream.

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
#include "server/transport/connection_stream.hpp"
#include "server/transport/worker_context.hpp"

namespace site {

class HttpResponse;
class RequestBody;

// Serves one accepted socket until it closes. The socket must be in
// non-blocking mode: reads and writes go straight to the kernel.
// Takes ownership of `fd`, which the loop's thread alone serves.
Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler);
// The same, with the logger that receives the line of a failed handler and,
// when the acceptor already knows it, the peer's address text.
Task<void> serveConnection(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                           std::string peerAddress = {});

// One accepted socket and the requests read from it, strictly one after
// another, through its ConnectionStream.
class ClientConnection {
 public:
  ClientConnection(WorkerContext& worker, int fd, PlainLogger& logger);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Serves the socket until it closes. The connection lives in this one
  // coroutine frame, which is all an idle connection holds besides its
  // pending wait.
  static Task<void> run(WorkerContext& worker, int fd, RequestHandler& handler, PlainLogger& logger,
                        std::string peerAddress);

 private:
  enum class AfterRequest : unsigned char { nextRequest, close, halfCloseThenClose };

  // The steps of run(), in their order.
  void notePeer(std::string peerAddress);
  std::optional<std::error_code> readRequestStart(std::size_t wanted);
  Task<AfterRequest> serveRequest(RequestHandler& handler);

  // The steps of serveRequest().
  void beginRequestHead();
  Step<ParsedHead> readRequestHead(IncomingRequest& request);
  Task<ParsedHead> readRestOfHead(IncomingRequest& request);
  bool refuseUnmetExpectation(const IncomingRequest& request, RequestBody& body, HttpResponse& response);
  static bool isServerOptions(const IncomingRequest& request);
  Task<void> answerServerOptions(const IncomingRequest& request, RequestBody& body, HttpResponse& response);
  Step<void> dropUnreadBody(const IncomingRequest& request, RequestBody& body, HttpResponse& response);
  Task<void> dropThenJudge(Step<void> drop, RequestBody& body, HttpResponse& response);
  Task<std::error_code> readHeadMore();
  Task<void> answerHeadFailure(HeadFailure failure);
  Task<void> halfCloseAndWait();
  // Flushes, half-closes and waits when asked, closes.
  Task<void> closeDown(bool halfClose);
  std::string_view headBytes() const;
  static bool hasMalformedRequestLine(std::string_view bytes, bool& checked);

  ConnectionStream stream_;
  PlainLogger& logger_;
  std::string remoteAddr_;
  // Only while a head is larger than the read buffer.
  std::unique_ptr<std::string> largeHead_;
  bool usingLargeHead_ = false;
  bool previousWasPost_ = false;
};

}  // namespace site
