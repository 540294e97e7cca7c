#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/logging/system_error_text.hpp"

namespace site {

// An error of the listen or accept path, carrying its full text
// ("listen tcp :3000: bind: address already in use").
struct NetError {
  int code = 0;  // errno beneath it
  std::string text;
};

// A bound, listening TCP socket, in blocking mode.
struct ListeningSocket {
  int fd = -1;
  bool isIpv6 = false;
  std::string localAddress;  // "[::]:3000" or "0.0.0.0:3000"
};

// The host's address families, probed once per process.
struct IpStack {
  bool ipv4 = false;
  bool ipv6 = false;
  bool ipv4MappedIpv6 = false;
};
const IpStack& probeIpStack();

// Listen queue length from the first line of the kernel's somaxconn file.
// `kernelMajor`/`kernelMinor` give the running kernel's version.
int parseListenBacklog(bool fileOpened, std::string_view firstLine, int kernelMajor, int kernelMinor);
// Worked out once per process from /proc/sys/net/core/somaxconn.
int listenBacklog();

// Opens the listener for an address "host:port". An empty host means every
// local address (one dual-stack socket where the host allows it); a numeric
// IPv4 or bracketed IPv6 host binds that address only.
std::expected<ListeningSocket, NetError> startListening(std::string_view address);

}  // namespace site
