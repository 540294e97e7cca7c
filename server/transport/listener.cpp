#include "server/transport/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "server/transport/peer_address.hpp"

namespace site {
namespace {

bool canBind(int family, int v6only, const sockaddr* address, socklen_t length) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  bool ok = true;
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
    ok = false;
  if (ok && address != nullptr && ::bind(fd, address, length) != 0) ok = false;
  ::close(fd);
  return ok;
}

IpStack runProbe() {
  IpStack stack;
  stack.ipv4 = canBind(AF_INET, 0, nullptr, 0);

  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  stack.ipv6 = canBind(AF_INET6, 1, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);

  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  stack.ipv4MappedIpv6 = canBind(AF_INET6, 0, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  return stack;
}

void kernelVersion(int& major, int& minor) {
  major = minor = 0;
  utsname name{};
  if (::uname(&name) == 0) std::sscanf(name.release, "%d.%d", &major, &minor);
}

NetError listenError(std::string_view address, const char* step, int code) {
  std::string text = "listen tcp ";
  text.append(address).append(": ").append(step).append(": ").append(systemErrorText(code));
  return NetError{code, std::move(text)};
}

}  // namespace

const IpStack& probeIpStack() {
  static const IpStack stack = runProbe();
  return stack;
}

int parseListenBacklog(bool fileOpened, std::string_view line, int kernelMajor, int kernelMinor) {
  constexpr int fallback = 128;
  if (!fileOpened) return fallback;
  std::size_t start = line.find_first_not_of(" \r\t\n");
  if (start == std::string_view::npos) return fallback;
  long value = 0;
  std::size_t i = start;
  if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i]))) return fallback;
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    value = value * 10 + (line[i] - '0');
    if (value >= 0xFFFFFF) return fallback;
  }
  if (value == 0) return fallback;
  bool before41 = kernelMajor < 4 || (kernelMajor == 4 && kernelMinor < 1);
  if (before41 && value > 65535) value = 65535;
  return static_cast<int>(value);
}

int listenBacklog() {
  static const int backlog = [] {
    int major = 0, minor = 0;
    kernelVersion(major, minor);
    std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re");
    if (file == nullptr) return parseListenBacklog(false, {}, major, minor);
    char line[64] = {};
    bool gotLine = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!gotLine) return parseListenBacklog(false, {}, major, minor);
    return parseListenBacklog(true, line, major, minor);
  }();
  return backlog;
}

std::expected<ListeningSocket, NetError> startListening(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view{} : address.substr(0, colon);
  std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || port > 65535) return std::unexpected(NetError{EINVAL, "listen tcp " + std::string(address) + ": invalid port"});
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::unexpected(NetError{EINVAL, "listen tcp " + std::string(address) + ": invalid port"});

  sockaddr_storage bindAddress{};
  socklen_t bindLength = 0;
  bool ipv6 = false;
  if (host.empty()) {
    const IpStack& stack = probeIpStack();
    ipv6 = stack.ipv4MappedIpv6 || !stack.ipv4;
  } else if (host.front() == '[' && host.back() == ']') {
    ipv6 = true;
  }
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(bindAddress);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (!host.empty()) {
      std::string literal(host.substr(1, host.size() - 2));
      if (::inet_pton(AF_INET6, literal.c_str(), &a.sin6_addr) != 1)
        return std::unexpected(NetError{EINVAL, "listen tcp " + std::string(address) + ": invalid address"});
    }
    bindLength = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(bindAddress);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!host.empty() && ::inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr) != 1)
      return std::unexpected(NetError{EINVAL, "listen tcp " + std::string(address) + ": invalid address"});
    bindLength = sizeof a;
  }

  // Blocking: the accept loop has a thread of its own and waits in accept
  // itself, one call per connection.
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(listenError(address, "socket", errno));
  auto fail = [&](const char* step) {
    int code = errno;
    ::close(fd);
    return std::unexpected(listenError(address, step, code));
  };
  if (ipv6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // failure ignored
  }
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0) return fail("bind");
  if (::listen(fd, listenBacklog()) != 0) return fail("listen");

  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
  // A listener bound to a mapped address is shown as that IPv6 address.
  return ListeningSocket{fd, ipv6,
                         socketAddressText(reinterpret_cast<sockaddr*>(&local), localLength, MappedIpv4::asIpv6)};
}

}  // namespace site
