#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <memory>
#include <thread>

#include "server/logging/plain_logger.hpp"
#include "server/http/response_sink.hpp"
#include "server/transport/site_server.hpp"

namespace site::testing {

using namespace std::chrono_literals;

// How the bytes of a test's connections flow.
//   fast: loopback as it is, where the server nearly never meets a full
//     socket.
//   backpressure: the server's sockets get the kernel's smallest send
//     buffer (4.5 KiB) and the client a receive buffer of 4 KiB, which it
//     drains a few bytes per read. About 6 KiB are then in flight at most:
//     an answer larger than that has the server wait for room in the
//     socket, again and again.
enum class Pace { fast, backpressure };

// "fast" or "backpressure", for test names and messages.
const char* paceName(Pace pace);
inline void PrintTo(Pace pace, std::ostream* out) { *out << paceName(pace); }

// The real SiteServer in-process on 127.0.0.1 and an ephemeral port, with one
// worker event loop. The destructor stops it and drops the connections still
// open.
class TestServer {
 public:
  explicit TestServer(RequestHandler& handler, PlainLogger& logger = plainLogger());
  TestServer(RequestHandler& handler, Pace pace, PlainLogger& logger = plainLogger());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<SiteServer> server_;
  ListeningSocket listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One response as it came off the wire.
struct RawResponse {
  std::string raw;   // head and body bytes exactly as received
  std::string head;  // through the empty line
  std::string body;  // decoded from chunks when chunked
  int status = 0;
  bool chunked = false;
  bool complete = true;  // false when the server closed before the declared length

  // First value of a field of the head, or nullopt.
  std::optional<std::string> field(std::string_view name) const;
};

// A blocking loopback client with a deadline on every wait.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port, Pace pace = Pace::fast);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool send(std::string_view bytes);
  void shutdownWrite();
  // Reads one response: the head, then the body by Content-Length, chunked
  // coding, or up to the close. `bodyless` is for answers to HEAD and for
  // 1xx, 204 and 304. nullopt on a timeout or a close before the end, except
  // that a body cut short of its Content-Length by the close is returned
  // with `complete` false.
  std::optional<RawResponse> readResponse(bool bodyless = false, std::chrono::milliseconds timeout = 5s);
  // Everything up to the server's close (or the timeout).
  std::string readUntilClose(std::chrono::milliseconds timeout = 5s);
  // True when the server closed the connection within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = 2s);
  int fd() const { return fd_; }

 private:
  // Appends what arrives to pending_; false on close, failure or timeout.
  bool receiveMore(std::chrono::steady_clock::time_point deadline);
  bool need(std::size_t count, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
  Pace pace_;
  std::size_t reads_ = 0;
};

// The in-process server's descriptor for the connection whose client end is
// `clientFd`, found among this process's descriptors; -1 when there is none
// (yet).
int serverSideOf(int clientFd);

// Hand-shakes with the in-process server, each true once the event has
// happened and false when it did not within a few seconds:
// - everything the client sent has reached the server and been read;
bool serverHasRead(const TestClient& client);
// - the server's end of the connection has joined a loop's readiness waits.
bool serverIsWatching(const TestClient& client);

// Sends the bytes on a new connection and returns all that comes back until
// the server closes or the timeout passes.
std::string sendAndReceive(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout = 5s);

// Replaces the value of every "Date" field with "<date>".
std::string maskDate(std::string text);

// Non-printable bytes as \xNN, for readable failure messages.
std::string escapeBytes(std::string_view bytes);

}  // namespace site::testing
