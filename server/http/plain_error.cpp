/*
 * Builds a text error answer and sends it in one body write.
 */
#include "server/http/plain_error.hpp"

#include <string>

namespace site {

Task<void> sendPlainError(ResponseSink& sink, std::string_view message, int status) {
  sink.header().set("Content-Type", "text/plain; charset=utf-8");
  sink.header().set("X-Content-Type-Options", "nosniff");
  sink.writeStatus(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  // The coroutine frame keeps the body alive while this write is suspended.
  co_await sink.writeBody(body);
}

}  // namespace site
