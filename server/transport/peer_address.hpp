#pragma once

// The text of a connection's peer address, as request handlers and the log
// see it.

#include <sys/socket.h>

#include <string>

namespace site {

// "1.2.3.4:80" for IPv4 peers (IPv4-mapped IPv6 ones included), "[::1]:80"
// for IPv6 peers; empty for other families.
std::string peerAddressText(const sockaddr* peer, socklen_t length);

}  // namespace site
