#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/url_parts.hpp"
#include "server/http/header_map.hpp"

namespace site {

// One request as the connection layer read it. Handlers only read it, except
// that the static handler may normalise `url.path`.
struct IncomingRequest {
  std::string method;      // case-sensitive token
  std::string target;      // as sent
  UrlParts url;
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;        // canonical names, values in order received, no "Host"
  std::string host;
  std::int64_t contentLength = -1;  // declared body length; -1 when none
  bool chunked = false;
  bool close = false;      // close intent
  std::string remoteAddr;  // "1.2.3.4:5678" or "[::1]:5678"

  // Through string_view, which compares sizes first: the string's own
  // comparison with a literal compares bytes every time.
  bool hasMethod(std::string_view name) const { return std::string_view(method) == name; }

  bool atLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

}  // namespace site
