#pragma once

#include <string_view>

#include "server/http/response_sink.hpp"

namespace site {

// Plain-text error answer shared by the route table and the file handler:
// sets Content-Type and X-Content-Type-Options, writes the status and the
// message followed by a line feed.
Task<void> sendPlainError(ResponseSink& sink, std::string_view message, int status);

}  // namespace site
