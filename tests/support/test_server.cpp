/*
 * Runs a real server on a thread of the test process and talks to it through a blocking client
 * that parses responses by hand. What the client receives gathers in one buffer; each response is
 * cut off its front, so bytes of a following response stay for the next read. Because both ends of
 * a connection live in one process, the helpers can find the server's descriptor under /proc and
 * ask the kernel whether input has been read or is being watched. The remaining functions make
 * received text comparable and printable.
 */
#include "tests/support/test_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <stdexcept>
#include <thread>

namespace site::testing {
namespace {

// Maps ASCII letters alone, so the result doesn't depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const char* paceName(Pace pace) { return pace == Pace::fast ? "fast" : "backpressure"; }

TestServer::TestServer(RequestHandler& handler, PlainLogger& logger) : TestServer(handler, Pace::fast, logger) {}

TestServer::TestServer(RequestHandler& handler, Pace pace, PlainLogger& logger)
    : server_(std::make_unique<SiteServer>("127.0.0.1:0", handler, logger, 1)) {
  auto listener = server_->startListening();
  // A throw from here on leaves the constructor before the accept thread exists, so there is no
  // thread to join.
  if (!listener) throw std::runtime_error(listener.error().text);
  listener_ = *listener;
  if (pace == Pace::backpressure) {
    // Accepted sockets inherit the listener's buffer size, as the server
    // relies on for its own options; the kernel raises 1 to its minimum.
    int smallest = 1;
    if (::setsockopt(listener_.fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) != 0)
      throw std::runtime_error("setsockopt SO_SNDBUF failed");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(listener_.localAddress.substr(listener_.localAddress.rfind(':') + 1)));
  thread_ = std::thread([this] { server_->acceptLoop(listener_); });
}

TestServer::~TestServer() {
  // The order matters: stop makes the accept loop return, join waits for that, and only then may
  // the server go, since the thread uses it until its end.
  server_->stop();
  thread_.join();
  server_.reset();
}

std::optional<std::string> RawResponse::field(std::string_view name) const {
  // The colon is part of what is compared, so that asking for "Date" doesn't match a longer name
  // that begins with it.
  std::string wanted = lower(name) + ":";
  std::size_t at = head.find("\r\n");
  // `at` is the line break before the line under test, which skips the status line. At the empty
  // line at + 2 reaches the size of the head, and the search ends.
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string_view line(head.data() + at + 2, end - at - 2);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string_view value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

TestClient::TestClient(std::uint16_t port, Pace pace) : pace_(pace) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (pace == Pace::backpressure) {
    // A 4 KiB buffer (the kernel doubles what it is asked for), set before
    // the connect so that the window offered is small from the start. The
    // kernel's minimum would make every test twice as slow.
    int small = 2048;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // A failed connect leaves -1, on which send and the reads return false rather than throw.
    fd_ = -1;
    return;
  }
  // Small writes leave at once instead of waiting for earlier ones to be acknowledged, so a test
  // can send a request in pieces.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestClient::send(std::string_view bytes) {
  // A send may take only part of the bytes; the rest is offered again until none is left.
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void TestClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool TestClient::receiveMore(std::chrono::steady_clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  // Rounded down to whole milliseconds, so less than one left counts as a timeout. The deadline is
  // absolute: many short reads share one limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd wait{fd_, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  std::size_t want = sizeof buffer;
  if (pace_ == Pace::backpressure) {
    // A few bytes per read, in sizes that vary, so that the server finds
    // room for a little at a time and for different amounts.
    constexpr std::size_t sizes[] = {1, 7, 64, 3, 512, 29, 1500};
    want = sizes[reads_++ % std::size(sizes)];
  }
  ssize_t got = ::recv(fd_, buffer, want, 0);
  // A receive error, such as a reset, counts as a close just like an orderly end.
  if (got <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// `count` is measured from the front of pending_, so callers add the head and whatever they have
// already passed.
bool TestClient::need(std::size_t count, std::chrono::steady_clock::time_point deadline) {
  while (pending_.size() < count)
    if (!receiveMore(deadline)) return false;
  return true;
}

std::optional<RawResponse> TestClient::readResponse(bool bodyless, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!receiveMore(deadline)) return std::nullopt;
  RawResponse response;
  response.head = pending_.substr(0, headEnd + 4);
  // The status follows the nine characters of "HTTP/1.1 "; atoi stops at the space after it. A
  // head too short for that leaves status 0.
  if (response.head.size() > 12) response.status = std::atoi(response.head.c_str() + 9);
  // From here `at` is the end of what belongs to this response. It is an index and not a pointer
  // because pending_ may reallocate while more is received.
  std::size_t at = headEnd + 4;
  bool noBody = bodyless || (response.status >= 100 && response.status < 200) || response.status == 204 ||
                response.status == 304;
  auto coding = response.field("Transfer-Encoding");
  auto length = response.field("Content-Length");
  if (noBody) {
  } else if (coding && lower(*coding) == "chunked") {
    response.chunked = true;
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = pending_.find("\r\n", at)) == std::string::npos)
        if (!receiveMore(deadline)) return std::nullopt;
      // The size is hexadecimal, "1a" being 26, and the conversion stops at a semicolon, which
      // leaves a chunk extension out.
      std::size_t size = std::stoul(pending_.substr(at, lineEnd - at), nullptr, 16);
      at = lineEnd + 2;
      if (size == 0) {
        while (pending_.find("\r\n", at) == std::string::npos)
          if (!receiveMore(deadline)) return std::nullopt;
        at = pending_.find("\r\n", at) + 2;  // no trailer fields
        break;
      }
      // The two extra bytes are the line break that closes a chunk's data; it is waited for and
      // skipped but not added to the body.
      if (!need(at + size + 2, deadline)) return std::nullopt;
      response.body.append(pending_, at, size);
      at += size + 2;
    }
  } else if (length) {
    // A declared length beyond what this machine can hold (a 32-bit one)
    // cannot arrive whole either: it waits for the close like any other.
    std::size_t size = static_cast<std::size_t>(
        std::min<unsigned long long>(std::stoull(*length), std::numeric_limits<std::size_t>::max() - at));
    if (!need(at + size, deadline)) {
      // Still open means the deadline passed, which is a timeout and not a short body.
      if (!closed_) return std::nullopt;
      // The server closed short of the declared length.
      response.complete = false;
      size = pending_.size() - at;
    }
    response.body = pending_.substr(at, size);
    at += size;
  } else {
    // With neither a length nor chunks the body ends only with the connection, so a timeout can't
    // yield a response.
    while (receiveMore(deadline)) {
    }
    if (!closed_) return std::nullopt;
    response.body = pending_.substr(at);
    at = pending_.size();
  }
  response.raw = pending_.substr(0, at);
  // nullopt returns come before this line, so after a timeout the bytes stay in pending_ and a
  // later call can parse them from the start.
  pending_.erase(0, at);
  return response;
}

std::string TestClient::readUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (receiveMore(deadline)) {
  }
  return std::exchange(pending_, std::string());
}

bool TestClient::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (receiveMore(deadline)) {
  }
  return closed_;
}

// The client's own address is the peer address of the server's socket, so the two are compared
// over every open descriptor.
int serverSideOf(int clientFd) {
  sockaddr_storage client{};
  socklen_t clientLength = sizeof client;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &clientLength) != 0) return -1;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (fd != clientFd && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        peerLength == clientLength && std::memcmp(&peer, &client, clientLength) == 0)
      return fd;
  }
  return -1;
}

namespace {

// Asks `happened` again, giving the processor away between two asks, until
// it holds or a few seconds have passed.
template <typename Event>
bool awaitEvent(Event happened) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!happened()) {
    // The event is asked for before the clock is read, so it is tried at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether an epoll descriptor of this process watches `fd`.
bool watchedByALoop(int fd) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    // An epoll descriptor's link in /proc reads like this; other descriptors are passed over.
    if (std::filesystem::read_symlink(entry.path(), linkError).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string word;
    // The fdinfo of an epoll descriptor lists each watched one as "tfd:" followed by its number,
    // so the word after the label is compared.
    while (info >> word)
      if (word == "tfd:" && info >> word && word == std::to_string(fd)) return true;
  }
  return false;
}

}  // namespace

bool serverHasRead(const TestClient& client) {
  int server = -1;
  return awaitEvent([&] {
    // The lookup repeats until the server has accepted the connection, then its result is kept.
    // Acknowledged bytes are checked before unread ones, since bytes still under way wouldn't show
    // as unread.
    if (server < 0) server = serverSideOf(client.fd());
    int unacknowledged = 0;
    int unread = 0;
    // Acknowledged bytes are in the server's socket; then none may be unread.
    return server >= 0 && ::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
           ::ioctl(server, FIONREAD, &unread) == 0 && unread == 0;
  });
}

bool serverIsWatching(const TestClient& client) {
  int server = -1;
  return awaitEvent([&] {
    if (server < 0) server = serverSideOf(client.fd());
    return server >= 0 && watchedByALoop(server);
  });
}

std::string sendAndReceive(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  TestClient client(port);
  client.send(bytes);
  return client.readUntilClose(timeout);
}

std::string maskDate(std::string text) {
  constexpr std::string_view field = "\r\nDate: ";
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    std::size_t start = at + field.size();
    // An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" has 29 characters with " GMT" at 25; a
    // value of another shape stays as it is.
    if (start + 29 <= text.size() && text.compare(start + 25, 4, " GMT") == 0) text.replace(start, 29, "<date>");
  }
  return text;
}

std::string escapeBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // A line feed is written as \n and then breaks the line too, so a head prints one field per
    // line.
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n\n";
    else if (c < 0x20 || c >= 0x7f) {
      // Holds a backslash, an x, two digits and the terminating null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace site::testing
