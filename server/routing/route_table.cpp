#include "server/routing/route_table.hpp"

#include <cstring>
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

bool isCanonicalPath(std::string_view path) {
  const char* at = path.data();
  const char* const end = at + path.size();
  if (at == end || *at != '/') return false;
  // `at` is on a slash; the element after it decides.
  for (;;) {
    const char* element = at + 1;
    if (element == end) return true;  // the root, or one trailing slash
    if (*element == '/') return false;
    if (*element == '.') {
      if (element + 1 == end || element[1] == '/') return false;
      if (element[1] == '.' && (element + 2 == end || element[2] == '/')) return false;
    }
    at = static_cast<const char*>(std::memchr(element + 1, '/', static_cast<std::size_t>(end - element - 1)));
    if (at == nullptr) return true;
  }
}

void RouteTable::addPrefixRoute(std::string prefix, RequestHandler& handler) {
  routes_.push_back(PrefixRoute{
      .prefix = std::move(prefix), .handler = &handler, .cleanPathHandler = dynamic_cast<CleanPathHandler*>(&handler)});
}

// Not a coroutine of its own: the chosen handler's answer is returned as it
// is, which saves a frame on every request.
Task<void> RouteTable::handle(ResponseSink& sink, IncomingRequest& request) {
  const std::string_view path = request.url.path;
  if (!isCanonicalPath(path)) {
    std::string storage;
    const std::string_view canonical = canonicalPath(path, storage);
    // The request's rawPath no longer decodes to the path, so the Location
    // carries the canonical escaping; everything else is kept as sent.
    UrlParts redirect = request.url;
    redirect.path.assign(canonical);
    sink.header().set("Location", escapeUrlPath(redirect, storage));
    sink.writeStatus(301);
    return answered();
  }
  // A canonical path is its clean form, with one slash more at its end
  // unless it is the root.
  const std::string_view cleanPath = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  for (const PrefixRoute& route : routes_) {
    if (!path.starts_with(route.prefix)) continue;
    if (route.cleanPathHandler != nullptr) return route.cleanPathHandler->handleCleanPath(sink, request, cleanPath);
    return route.handler->handle(sink, request);
  }
  return sendPlainError(sink, "404 page not found", 404);
}

}  // namespace site
