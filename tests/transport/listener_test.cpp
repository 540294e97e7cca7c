/*
 * Tests how a listening socket is set up. The backlog is worked out from a line of text and a
 * kernel version, so a table covers it without a socket. The other tests open real sockets on port
 * 0, where the kernel picks a free port, read that port back through boundPort, and compare it
 * with the address the listener reports.
 */
#include "server/transport/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(ListenBacklog, ReadsTheKernelSettingAndFallsBackTo128) {
  struct Case {
    bool opened;
    const char* line;
    int major, minor;
    int expected;
  } cases[] = {
      {true, "4096\n", 6, 1, 4096},
      {true, "  4096 junk\n", 6, 1, 4096},
      {true, "4096abc\n", 6, 1, 4096},
      {false, "", 6, 1, 128},
      {true, "", 6, 1, 128},
      {true, "\n", 6, 1, 128},
      {true, "0\n", 6, 1, 128},
      {true, "x12\n", 6, 1, 128},
      {true, "16777215\n", 6, 1, 128},
      {true, "16777214\n", 6, 1, 16777214},
      {true, "100000\n", 4, 0, 65535},
      {true, "100000\n", 3, 19, 65535},
      {true, "100000\n", 4, 1, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseListenBacklog(c.opened, c.line, c.major, c.minor), c.expected);
  }
}

int boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // The storage is large enough for either family, and the family the kernel filled in decides
  // which layout holds the port.
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// The host must be a bare address without brackets, as inet_pton accepts no others. The kernel
// completes the connection from the listen queue, so this succeeds although nothing calls accept.
bool connectsTo(const char* host, int port) {
  bool ipv6 = std::string_view(host).find(':') != std::string_view::npos;
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

TEST(StartListening, OneDualStackSocketServesBothFamilies) {
  const IpStack& stack = probeIpStack();
  if (!stack.ipv4MappedIpv6) GTEST_SKIP() << "host has no IPv4-mapped IPv6 addresses";
  auto listener = startListening(":0");
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  EXPECT_TRUE(listener->isIpv6);
  int port = boundPort(listener->fd);
  EXPECT_EQ(listener->localAddress, "[::]:" + std::to_string(port));
  EXPECT_TRUE(connectsTo("127.0.0.1", port));
  EXPECT_TRUE(connectsTo("::1", port));
  ::close(listener->fd);
}

TEST(StartListening, NamesItsAddressAsBound) {
  const IpStack& stack = probeIpStack();
  struct Case {
    std::string host;
    bool available;
  } cases[] = {
      {"127.0.0.1", stack.ipv4},
      {"[::1]", stack.ipv6},
      // A mapped address stays in IPv6 form here, unlike a peer's.
      {"[::ffff:127.0.0.1]", stack.ipv4MappedIpv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Skips this address alone, so the remaining ones are still tested.
    if (!c.available) continue;
    auto listener = startListening(c.host + ":0");
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    EXPECT_EQ(listener->localAddress, c.host + ":" + std::to_string(boundPort(listener->fd)));
    // In the mode the accept loop uses it in.
    EXPECT_EQ(::fcntl(listener->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(listener->fd, F_GETFD), FD_CLOEXEC);
    ::close(listener->fd);
  }
}

TEST(StartListening, APortInUseGivesTheBindErrorText) {
  auto first = startListening("127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_FALSE(first->isIpv6);
  // The second attempt needs the actual port: with port 0 again, the kernel would pick another
  // free one and nothing would clash.
  std::string address = "127.0.0.1:" + std::to_string(boundPort(first->fd));
  auto second = startListening(address);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "listen tcp " + address + ": bind: address already in use");
  ::close(first->fd);
}

}  // namespace
}  // namespace site
