#pragma once

#include <string>
#include <vector>

#include "server/http/response_sink.hpp"

namespace site {

struct PrefixRoute {
  std::string prefix;
  RequestHandler* handler;
};

// Redirects non-canonical paths to their canonical form and dispatches the
// rest to the first route whose prefix matches.
class RouteTable : public RequestHandler {
 public:
  void addPrefixRoute(std::string prefix, RequestHandler& handler);
  Task<void> handle(ResponseSink& sink, IncomingRequest& request) override;

 private:
  std::vector<PrefixRoute> routes_;
};

std::string canonicalPath(std::string_view path);

}  // namespace site
