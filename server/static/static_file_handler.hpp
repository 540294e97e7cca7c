#pragma once

#include <string>

#include "server/transport/response_sink.hpp"

namespace site {

inline constexpr std::string_view siteRoot = "./dist";

// Serves the tree beneath a root directory: files, index pages, listings,
// slash redirects and plain errors.
class StaticFileHandler : public RequestHandler {
 public:
  explicit StaticFileHandler(std::string root);
  asio::awaitable<void> handle(ResponseSink& sink, IncomingRequest& request) override;

 private:
  std::string root_;
};

}  // namespace site
