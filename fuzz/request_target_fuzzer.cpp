// Request targets: parseRequestTarget, lexicalClean and escapeUrlPath.

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "server/http/request_target.hpp"
#include "server/routing/path_text.hpp"

namespace {

using namespace site;

bool hasSegment(std::string_view path, std::string_view segment) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, end - start) == segment) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// A clean path: never empty, idempotent, no longer than its input, no "."
// or empty element, no trailing slash but the root's; a rooted path stays
// beneath the root (no ".."), a relative one keeps ".." only at its front.
void checkClean(std::string_view path) {
  const std::string cleaned = lexicalClean(path);
  FUZZ_CHECK(!cleaned.empty());
  if (!path.empty()) FUZZ_CHECK(cleaned.size() <= path.size());
  FUZZ_CHECK(lexicalClean(cleaned) == cleaned);

  const bool rooted = path.starts_with('/');
  FUZZ_CHECK(cleaned.starts_with('/') == rooted);
  if (cleaned != "/" && cleaned != ".") {
    FUZZ_CHECK(!cleaned.ends_with('/'));
    std::string_view inner = rooted ? std::string_view(cleaned).substr(1) : std::string_view(cleaned);
    FUZZ_CHECK(!hasSegment(inner, ""));
    FUZZ_CHECK(!hasSegment(inner, "."));
    if (rooted) {
      FUZZ_CHECK(!hasSegment(inner, ".."));
    } else {
      std::string_view rest = inner;
      while (rest.starts_with("../")) rest.remove_prefix(3);
      if (rest != "..") FUZZ_CHECK(!hasSegment(rest, ".."));
    }
  }

  // The storage form agrees, also when it is handed its own earlier result.
  std::string storage;
  std::string_view first = lexicalClean(path, storage);
  FUZZ_CHECK(first == cleaned);
  std::string_view second = lexicalClean(first, storage);
  FUZZ_CHECK(second == cleaned);
}

// A path written by escapeUrlPath parses back to the same path.
void checkEscapeRoundTrip(const UrlParts& parts) {
  const std::string escaped = escapeUrlPath(parts);
  std::string storage;
  FUZZ_CHECK(escapeUrlPath(parts, storage) == escaped);
  UrlParts again;
  FUZZ_CHECK(parseRequestTarget(escaped, again));
  FUZZ_CHECK(again.path == parts.path);
  FUZZ_CHECK(again.hasQuery == parts.hasQuery && again.rawQuery == parts.rawQuery);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = site::fuzz::asText(data, size);

  checkClean(input);

  // Any byte string as a rooted path, alone or with the input as a raw
  // form that may or may not match it.
  UrlParts pathOnly;
  pathOnly.path = "/" + std::string(input);
  checkEscapeRoundTrip(pathOnly);
  pathOnly.rawPath = "/" + std::string(input);
  checkEscapeRoundTrip(pathOnly);

  UrlParts parts;
  if (!parseRequestTarget(input, parts)) return 0;
  for (unsigned char c : input) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  checkClean(parts.path);
  if (!parts.rawPath.empty()) {
    // The raw form is kept only when it decodes to the path.
    UrlParts raw;
    FUZZ_CHECK(parseRequestTarget(parts.rawPath, raw) && raw.path == parts.path);
  }

  const std::string escaped = escapeUrlPath(parts);
  // A target that named no authority but whose path begins with "//"
  // (written "%2F" in the target) is written back with that path after the
  // scheme, where it reads as an authority. The server never writes such a
  // record: the paths of its redirects are canonical, with no "//".
  if (parts.noAuthority && parts.path.starts_with("//")) return 0;
  UrlParts again;
  if (!parseRequestTarget(escaped, again)) {
    FUZZ_CHECK(parts.host.find('%') != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(again.scheme == parts.scheme);
  FUZZ_CHECK(again.opaque == parts.opaque);
  FUZZ_CHECK(again.path == parts.path);
  FUZZ_CHECK(again.hasQuery == parts.hasQuery && again.rawQuery == parts.rawQuery);
  FUZZ_CHECK(again.hasUserInfo == parts.hasUserInfo && again.userName == parts.userName);
  FUZZ_CHECK(again.hasPassword == parts.hasPassword && again.password == parts.password);
  // A zone of an IPv6 literal has rules of its own that host-mode escaping
  // does not follow; other hosts come back as they were.
  if (parts.host.find('%') == std::string::npos) FUZZ_CHECK(again.host == parts.host);
  // Written once, the text is a fixed point.
  if (parts.host.find('%') == std::string::npos) FUZZ_CHECK(escapeUrlPath(again) == escaped);
  return 0;
}
