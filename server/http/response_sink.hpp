#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "server/runtime/step.hpp"
#include "server/runtime/task.hpp"

#include "server/http/header_map.hpp"
#include "server/http/incoming_request.hpp"

namespace site {

struct CopyResult {
  std::int64_t copied = 0;
  std::error_code error;  // set when the copy stopped on a failure
};

// What a handler writes its answer into. The connection layer frames it.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;

  // The handler's header map; changes after the head has been produced do not
  // reach the peer.
  virtual HeaderMap& header() = 0;
  // Codes 100 to 999; only the first call counts.
  virtual void writeStatus(int code) = 0;
  // Refused for statuses without a body and beyond a declared Content-Length.
  virtual Task<std::error_code> writeBody(std::string_view bytes) = 0;
  // The end of the body: these bytes and nothing after them, which lets the
  // framing send them with the body's end at once. Later writes are refused.
  virtual Task<std::error_code> writeLastBody(std::string_view bytes) { return writeBody(bytes); }
  // Lets the other ready connections of the worker run first, so that a
  // long piece of work does not hold them up; costs no system call.
  virtual Task<void> giveWay() { co_return; }
  // Copies at most `limit` bytes from the descriptor's current position, which
  // advances by what was copied; or, given an `offset`, from there, leaving
  // the position alone. A small file may be copied at the call, without a
  // coroutine of its own.
  static constexpr std::int64_t fromPosition = -1;
  virtual Step<CopyResult> copyFromFile(int fd, std::int64_t limit, std::int64_t offset = fromPosition) = 0;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Task<void> handle(ResponseSink& sink, IncomingRequest& request) = 0;
};

}  // namespace site
