#include "server/transport/peer_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace site {

PeerAddress PeerAddress::of(const sockaddr* address, socklen_t length, MappedIpv4 mapped) {
  PeerAddress peer;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(peer.bytes.data(), &v4->sin_addr, 4);
    peer.port = ntohs(v4->sin_port);
    peer.family = Family::ipv4;
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    peer.port = ntohs(v6->sin6_port);
    if (mapped == MappedIpv4::asIpv4 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      std::memcpy(peer.bytes.data(), reinterpret_cast<const unsigned char*>(&v6->sin6_addr) + 12, 4);
      peer.family = Family::ipv4;
    } else {
      std::memcpy(peer.bytes.data(), &v6->sin6_addr, 16);
      peer.family = Family::ipv6;
    }
  }
  return peer;
}

std::string PeerAddress::text() const {
  if (family == Family::ipv6) {
    char host[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, bytes.data(), host, sizeof host) == nullptr) return {};
    std::string text = "[";
    text += host;
    text += "]:";
    text += std::to_string(port);
    return text;
  }
  if (family != Family::ipv4) return {};
  // Dotted decimal by hand rather than through the C library's formatter.
  // Room to spare: "255.255.255.255:65535" is the longest text.
  char text[32];
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *end++ = '.';
    end = std::to_chars(end, end + 3, bytes[i]).ptr;
  }
  *end++ = ':';
  end = std::to_chars(end, end + 5, port).ptr;
  return std::string(text, end);
}

std::string socketAddressText(const sockaddr* address, socklen_t length, MappedIpv4 mapped) {
  return PeerAddress::of(address, length, mapped).text();
}

}  // namespace site
