#pragma once

// The answer for an open regular file (or the index page standing in for a
// directory): Last-Modified, conditional requests, content type, byte ranges
// and the body, streamed from the descriptor and never held in memory.

#include <cstdint>
#include <string_view>

#include "server/runtime/task.hpp"

#include "server/static/content_type_table.hpp"
#include "server/static/file_time.hpp"
#include "server/static/preconditions.hpp"
#include "server/http/incoming_request.hpp"
#include "server/http/response_sink.hpp"

namespace site {

// Always ends in a response: 200, 206 (single or multipart), 304, 412, 416 or
// 500. `fd` is positioned at the start and stays owned by the caller. A body
// cut short (file shrank, peer gone) simply ends before its declared length.
// Types by extension come from `types`.
Task<void> deliverContent(ResponseSink& sink, IncomingRequest& request, std::string_view fileName,
                                     Instant modTime, std::int64_t size, int fd,
                                     ContentTypeTable& types = hostContentTypeTable());

}  // namespace site
