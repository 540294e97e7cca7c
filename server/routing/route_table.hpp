#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http/response_sink.hpp"

namespace site {

// A handler that cleans the request path first can be given the clean form
// the table has found while checking the path, instead of making it again.
class CleanPathHandler : public RequestHandler {
 public:
  // `cleanPath` is what lexicalClean makes of the request's decoded path,
  // which begins with "/"; a view of that path, valid while the request is.
  virtual Task<void> handleCleanPath(ResponseSink& sink, IncomingRequest& request, std::string_view cleanPath) = 0;
};

struct PrefixRoute {
  std::string prefix;
  RequestHandler* handler;
  // The same handler, when it takes the clean path; else null.
  CleanPathHandler* cleanPathHandler = nullptr;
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

// Whether `path` is its own canonical form: rooted, with no empty, "." or
// ".." element, and at most one slash at its end.
bool isCanonicalPath(std::string_view path);

}  // namespace site
