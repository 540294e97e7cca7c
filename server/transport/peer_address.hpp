#pragma once

// The text of a socket address: a connection's peer, as request handlers and
// the log see it, or a listener's own address.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace site {

// How an IPv4-mapped IPv6 address is written: as the IPv4 address it maps
// ("1.2.3.4:80"), or as the IPv6 address it is ("[::ffff:1.2.3.4]:80").
enum class MappedIpv4 : unsigned char { asIpv4, asIpv6 };

// An address as accepted, in a few bytes: a connection keeps its peer so,
// and its text is made only when a line or a handler asks for it.
struct PeerAddress {
  enum class Family : unsigned char { none, ipv4, ipv6 };

  // Of another family, or too short: no address (its text is empty).
  static PeerAddress of(const sockaddr* address, socklen_t length, MappedIpv4 mapped = MappedIpv4::asIpv4);
  // "1.2.3.4:80" for IPv4 addresses, "[::1]:80" for IPv6 ones; empty for none.
  std::string text() const;

  // An IPv4 address in its first 4 bytes.
  std::array<unsigned char, 16> bytes{};
  std::uint16_t port = 0;
  Family family = Family::none;
};

// The text of PeerAddress::of(address, length, mapped).
std::string socketAddressText(const sockaddr* address, socklen_t length, MappedIpv4 mapped);

// A peer as handlers and the log see it: IPv4-mapped peers as IPv4.
inline std::string peerAddressText(const sockaddr* peer, socklen_t length) {
  return socketAddressText(peer, length, MappedIpv4::asIpv4);
}

}  // namespace site
