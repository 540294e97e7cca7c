#pragma once

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

#include "server/static/file_time.hpp"
#include "server/transport/response_sink.hpp"

namespace site {

enum class ConditionOutcome { ignored, holds, fails };

// Epoch or zero instant: no Last-Modified, no date preconditions.
bool isUnsetTime(Instant time);

void putLastModified(ResponseSink& sink, Instant modTime);
// Answers 304 (no body).
void sendNotModified(ResponseSink& sink);
ConditionOutcome evaluateIfModifiedSince(const IncomingRequest& request, Instant modTime);

// Answers with the content of an open regular file: validators, conditional
// requests, content type and byte ranges. `fd` is positioned at the start and
// stays owned by the caller.
asio::awaitable<void> deliverContent(ResponseSink& sink, IncomingRequest& request, std::string_view fileName,
                                     Instant modTime, std::int64_t size, int fd);

}  // namespace site
