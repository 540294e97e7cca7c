#include "server/transport/peer_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>

namespace site {

std::string socketAddressText(const sockaddr* peer, socklen_t length, MappedIpv4 mapped) {
  const unsigned char* v4 = nullptr;
  std::uint16_t port = 0;
  if (peer->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(peer);
    v4 = reinterpret_cast<const unsigned char*>(&address->sin_addr);
    port = ntohs(address->sin_port);
  } else if (peer->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* address = reinterpret_cast<const sockaddr_in6*>(peer);
    port = ntohs(address->sin6_port);
    if (mapped == MappedIpv4::asIpv4 && IN6_IS_ADDR_V4MAPPED(&address->sin6_addr)) {
      v4 = reinterpret_cast<const unsigned char*>(&address->sin6_addr) + 12;
    } else {
      char host[INET6_ADDRSTRLEN];
      if (::inet_ntop(AF_INET6, &address->sin6_addr, host, sizeof host) == nullptr) return {};
      std::string text = "[";
      text += host;
      text += "]:";
      text += std::to_string(port);
      return text;
    }
  } else {
    return {};
  }
  // Every new connection formats its peer: dotted decimal by hand rather
  // than through the C library's formatter.
  // Room to spare: "255.255.255.255:65535" is the longest text.
  char text[32];
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *end++ = '.';
    end = std::to_chars(end, end + 3, v4[i]).ptr;
  }
  *end++ = ':';
  end = std::to_chars(end, end + 5, port).ptr;
  return std::string(text, end);
}

}  // namespace site
