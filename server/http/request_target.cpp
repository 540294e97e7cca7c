#include "server/http/request_target.hpp"

// Splitting of request-line targets into UrlParts.
//
//   target    = "*" / [ scheme ":" ] rest [ "?" query ]
//   rest      = "//" authority [ "/" path ]   (only after a scheme)
//             / "/" path
//             / opaque                        (only after a scheme)
//   authority = [ userinfo "@" ] host [ ":" port ]
//
// A target is never split at "#". Nothing here allocates for a plain path
// when the record's strings already have the capacity.

#include <algorithm>
#include <array>

#include "server/http/ascii.hpp"
#include "server/http/percent_encoding.hpp"

namespace site {
namespace {

constexpr bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

enum class SchemeScan : unsigned char { none, found, rejected };

struct SchemeSplit {
  SchemeScan outcome = SchemeScan::none;
  std::string_view scheme;
  std::string_view rest;
};

SchemeSplit splitScheme(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (isAsciiLetter(c)) continue;
    if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {.outcome = SchemeScan::rejected, .scheme = {}, .rest = {}};
      return {.outcome = SchemeScan::found, .scheme = target.substr(0, i), .rest = target.substr(i + 1)};
    }
    break;
  }
  return {.outcome = SchemeScan::none, .scheme = {}, .rest = target};
}

void assignLowerCase(std::string& out, std::string_view text) {
  out.assign(text);
  lowerAsciiInPlace(out);
}

// Empty, or ":" followed by decimal digits only (possibly none).
bool isOptionalPort(std::string_view text) {
  if (text.empty()) return true;
  return text.front() == ':' && std::all_of(text.begin() + 1, text.end(), [](char c) {
           return isAsciiDigit(static_cast<unsigned char>(c));
         });
}

// What a client may write in the user information, escapes included.
constexpr std::array<bool, 256> userInfoChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("-._:~!$&'()*+,;=%@")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool parseHost(std::string_view hostPart, std::string& host) {
  if (hostPart.starts_with('[')) {
    const std::size_t close = hostPart.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!isOptionalPort(hostPart.substr(close + 1))) return false;
    // An IPv6 zone may hold bytes a host name may not, so it has its own mode.
    const std::size_t zone = hostPart.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return appendDecoded(hostPart.substr(0, zone), UrlMode::host, host) &&
             appendDecoded(hostPart.substr(zone, close - zone), UrlMode::zone, host) &&
             appendDecoded(hostPart.substr(close), UrlMode::host, host);
    }
  } else if (const std::size_t colon = hostPart.rfind(':'); colon != std::string_view::npos) {
    if (!isOptionalPort(hostPart.substr(colon))) return false;
  }
  return appendDecoded(hostPart, UrlMode::host, host);
}

bool parseUserInfo(std::string_view userInfo, UrlParts& parts) {
  const bool isAllowed = std::all_of(userInfo.begin(), userInfo.end(),
                                     [](char c) { return userInfoChars[static_cast<unsigned char>(c)]; });
  if (!isAllowed) return false;
  parts.hasUserInfo = true;
  const std::size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return appendDecoded(userInfo, UrlMode::userInfo, parts.userName);
  parts.hasPassword = true;
  return appendDecoded(userInfo.substr(0, colon), UrlMode::userInfo, parts.userName) &&
         appendDecoded(userInfo.substr(colon + 1), UrlMode::userInfo, parts.password);
}

// The host part follows the last "@", so a user name or password may hold one.
bool splitAuthority(std::string_view authority, UrlParts& parts) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority, parts.host);
  return parseHost(authority.substr(at + 1), parts.host) && parseUserInfo(authority.substr(0, at), parts);
}

// Keeps the client's form of the path only when it is not the canonical
// escaping of the decoded path.
bool setPath(std::string_view raw, UrlParts& parts) {
  if (!appendDecoded(raw, UrlMode::path, parts.path)) return false;
  if (!isCanonicalPathEscaping(raw)) parts.rawPath.assign(raw);
  return true;
}

void takeQuery(std::string_view& rest, UrlParts& parts) {
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return;
  parts.hasQuery = true;
  parts.rawQuery.assign(rest.substr(question + 1));
  rest = rest.substr(0, question);
}

// `text` is what follows "//": the authority up to the next "/", then the path.
bool parseAuthorityAndPath(std::string_view text, UrlParts& parts) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return splitAuthority(text, parts);
  return splitAuthority(text.substr(0, slash), parts) && setPath(text.substr(slash), parts);
}

// Most targets are a rooted path of bytes that path escaping writes as
// they are: no control byte, "?" or "%" among them, so the path is the
// target itself and its own canonical escaping. One scan tells.
bool isPlainPath(std::string_view target) {
  return target.starts_with('/') && std::all_of(target.begin(), target.end(), [](char c) {
           return isLiteral(static_cast<unsigned char>(c), UrlMode::path);
         });
}

}  // namespace

bool parseRequestTarget(std::string_view target, UrlParts& parts) {
  parts.clear();
  if (isPlainPath(target)) {
    parts.path.assign(target);
    return true;
  }
  if (hasControlByte(target)) return false;
  if (target.empty()) return false;
  if (target == "*") {
    parts.path.push_back('*');
    return true;
  }

  const SchemeSplit split = splitScheme(target);
  if (split.outcome == SchemeScan::rejected) return false;
  const bool hasScheme = split.outcome == SchemeScan::found;
  if (hasScheme) assignLowerCase(parts.scheme, split.scheme);

  std::string_view rest = split.rest;
  takeQuery(rest, parts);

  if (!rest.starts_with('/')) {
    if (!hasScheme) return false;
    parts.opaque.assign(rest);
    return true;
  }
  // Without a scheme there is never an authority: //a/b is a path.
  if (hasScheme && rest.starts_with("//")) return parseAuthorityAndPath(rest.substr(2), parts);
  if (hasScheme) parts.noAuthority = true;
  return setPath(rest, parts);
}

// Parsed as if "scheme://" stood before the target, the scheme then dropped.
bool parseAuthorityTarget(std::string_view target, UrlParts& parts) {
  parts.clear();
  // An empty target names no authority; it is malformed, as for any method.
  if (hasControlByte(target) || target.empty()) return false;
  std::string_view rest = target;
  takeQuery(rest, parts);
  return parseAuthorityAndPath(rest, parts);
}

}  // namespace site
