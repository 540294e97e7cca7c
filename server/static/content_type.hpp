#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "server/transport/response_sink.hpp"

namespace site {

// Type of a body from its first bytes (at most 512 are looked at). Never empty.
std::string_view sniffContentType(std::string_view data);

// Type registered for a file extension (".html"), or empty. Uses the
// process-wide table over the host's MIME databases, loaded on first use.
std::string_view typeByExtension(std::string_view extension);

// Decides the Content-Type of a file answer (response field, extension,
// sniffing the first 512 bytes of `fd` and rewinding it) and stores it in the
// sink. Returns the type, or nullopt when a 500 answer has been sent.
asio::awaitable<std::optional<std::string>> chooseContentType(ResponseSink& sink, std::string_view fileName,
                                                              int fd);

}  // namespace site
