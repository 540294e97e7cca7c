#include "server/routing/route_table.hpp"

#include <utility>

#include "server/http/plain_error.hpp"
#include "server/routing/path_text.hpp"

namespace site {
namespace {

// The canonical form of a decoded path; a view of `path` when it already is
// canonical (no allocation on the common road), else of `storage`.
std::string_view canonicalPath(std::string_view path, std::string& storage) {
  if (path.empty()) return "/";
  if (!path.starts_with('/')) {
    std::string prefixed;
    prefixed.reserve(path.size() + 1);
    prefixed.push_back('/');
    prefixed.append(path);
    std::string cleaned = lexicalClean(prefixed);
    if (prefixed.ends_with('/') && cleaned != "/") cleaned.push_back('/');
    storage = std::move(cleaned);
    return storage;
  }
  const std::string_view cleaned = lexicalClean(path, storage);
  // A trailing slash that the request had survives cleaning, but none is left
  // behind by a trailing "." or ".." element.
  if (!path.ends_with('/') || cleaned == "/") return cleaned;
  const bool isPrefixOfPath = cleaned.data() == path.data();
  if (isPrefixOfPath && path[cleaned.size()] == '/') return path.substr(0, cleaned.size() + 1);
  if (isPrefixOfPath) storage.assign(cleaned);
  storage.push_back('/');
  return storage;
}

Task<void> answered() { co_return; }

}  // namespace

std::string canonicalPath(std::string_view path) {
  std::string storage;
  return std::string(canonicalPath(path, storage));
}

void RouteTable::addPrefixRoute(std::string prefix, RequestHandler& handler) {
  routes_.push_back(PrefixRoute{.prefix = std::move(prefix), .handler = &handler});
}

// Not a coroutine of its own: the chosen handler's answer is returned as it
// is, which saves a frame on every request.
Task<void> RouteTable::handle(ResponseSink& sink, IncomingRequest& request) {
  std::string storage;
  const std::string_view canonical = canonicalPath(request.url.path, storage);
  if (canonical != request.url.path) {
    // The request's rawPath no longer decodes to the path, so the Location
    // carries the canonical escaping; everything else is kept as sent.
    UrlParts redirect = request.url;
    redirect.path.assign(canonical);
    sink.header().set("Location", escapeUrlPath(redirect, storage));
    sink.writeStatus(301);
    return answered();
  }
  for (const PrefixRoute& route : routes_) {
    if (request.url.path.starts_with(route.prefix)) return route.handler->handle(sink, request);
  }
  return sendPlainError(sink, "404 page not found", 404);
}

}  // namespace site
