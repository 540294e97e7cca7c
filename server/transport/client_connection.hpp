#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server/transport/response_sink.hpp"

namespace site {

// Serves one accepted socket until it closes.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, RequestHandler& handler);

}  // namespace site
