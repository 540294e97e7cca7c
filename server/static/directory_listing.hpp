#pragma once

// The generated page for a directory without an index page: one link per
// entry, sorted by name, between "<pre>" lines.

#include <string>
#include <string_view>

#include "server/logging/plain_logger.hpp"
#include "server/runtime/task.hpp"

#include "server/static/site_file.hpp"
#include "server/http/response_sink.hpp"

namespace site {

// Answers with the listing of `directory` (fresh, nothing read from it yet),
// or 304 when If-Modified-Since allows, or a 500 logged to `logger` when the
// entries cannot be read. The handle stays owned by the caller.
Task<void> listDirectory(ResponseSink& sink, IncomingRequest& request, SiteFile& directory,
                                    const FileFacts& facts, PlainLogger& logger);

// Appends `text` with & < > " ' replaced by their entities; every other byte
// is copied unchanged.
void appendHtmlText(std::string& out, std::string_view text);
std::string escapeHtmlText(std::string_view text);

}  // namespace site
