#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

  // The peer's address text, "1.2.3.4:5678" or "[::1]:5678"; made when first
  // asked for, from the connection's record of its peer, since hardly
  // anything ever asks.
  const std::string& remoteAddr() const {
    if (peerText_ != nullptr) remoteAddr_ = std::exchange(peerText_, nullptr)(peer_);
    return remoteAddr_;
  }
  // `text(peer)` makes the text; `peer` lasts as long as the request's use.
  using PeerText = std::string (*)(const void* peer);
  void setPeer(const void* peer, PeerText text) {
    peer_ = peer;
    peerText_ = text;
  }
  void setRemoteAddr(std::string text) {
    peerText_ = nullptr;
    remoteAddr_ = std::move(text);
  }

  // Through string_view, which compares sizes first: the string's own
  // comparison with a literal compares bytes every time.
  bool hasMethod(std::string_view name) const { return std::string_view(method) == name; }

  bool atLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }

 private:
  mutable std::string remoteAddr_;
  const void* peer_ = nullptr;
  mutable PeerText peerText_ = nullptr;
};

}  // namespace site
