// Whole connections: the input, as one pipelined byte stream, goes over a
// socket pair into the real connection code serving a small temporary tree.
// What comes back must be a sequence of well-formed responses followed by
// nothing, and the connection must end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>


#include "fuzz/fuzz_check.hpp"
#include "server/routing/route_table.hpp"
#include "server/static/static_file_handler.hpp"
#include "server/transport/client_connection.hpp"

namespace {

using namespace site;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time for one input's answers to arrive and the server's side to close.
constexpr auto inputDeadline = 10s;

// A failed handler is a finding, not a line to read past.
class TrappingLogger : public PlainLogger {
 public:
  void logLine(std::string_view message) override {
    std::fprintf(stderr, "server log: %.*s\n", static_cast<int>(message.size()), message.data());
    FUZZ_CHECK(!message.starts_with("http: panic"));
  }
};

// The site: files whose bytes never look like a status line, so that a
// body cannot be mistaken for the next response.
std::filesystem::path makeTree() {
  char pattern[] = "/tmp/site-fuzz-tree-XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
  std::filesystem::path root = pattern;
  auto write = [&](const std::string& relative, const std::string& content) {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << content;
  };
  write("a.txt", "hello, world\n");
  write("empty", "");
  write("page.html", "<!doctype html><title>t</title><p>a page</p>\n");
  write("style.css", "body { color: black; }\n");
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7) % 251));
  write("big.bin", binary);
  write("docs/index.html", "<p>index</p>\n");
  write("docs/notes.txt", "notes\n");
  write("list/one two.txt", "1\n");
  write("list/b:c", "2\n");
  write("list/%41.txt", "3\n");
  for (int i = 0; i < 60; ++i) write("many/file-with-a-longer-name-" + std::to_string(i) + ".txt", "x");
  return root;
}

// The server side: one event loop on a thread of its own, for all inputs.
struct Server {
  std::filesystem::path root = makeTree();
  StaticFileHandler files{root.string()};
  RouteTable routes;
  TrappingLogger logger;
  WorkerContext worker;
  EventLoop& loop = worker.loop();
  std::thread thread;
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> finished{0};

  Server() {
    routes.addPrefixRoute("/", files);
    thread = std::thread([this] { loop.run(); });
  }
};

Server* server = nullptr;
int baselineDescriptors = 0;

std::string baselineListing;

// Sockets and files of the tree: what a connection opens. (libFuzzer's
// symbolizer opens pipes of its own now and then.)
int openDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("socket:") || (server != nullptr && target.starts_with(server->root.string()))) ++count;
  }
  return count;
}

std::string descriptorListing() {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    text += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), ignored).string() + "\n";
  }
  return text;
}

// How a socket is handed to the server: the one place that knows the
// transport's entry point. `finished` runs once the server is done with it.
Task<void> serveAndCount(int fd, std::atomic<unsigned>& finished) {
  try {
    co_await serveConnection(server->worker, fd, server->routes, server->logger, "127.0.0.1:40000");
  } catch (...) {
  }
  finished.fetch_add(1);
}

void startServing(int fd, std::atomic<unsigned>& finished) {
  server->loop.post([fd, &finished] { server->loop.spawn(serveAndCount(fd, finished)); });
}

// Every connection started so far has ended and closed its socket, and no
// descriptor is left over.
void waitForServerSide() {
  const auto deadline = Clock::now() + inputDeadline;
  while (server->finished.load() != server->started.load()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "broken property: a connection did not end\n");
      __builtin_trap();
    }
    std::this_thread::sleep_for(1ms);
  }
  if (openDescriptors() != baselineDescriptors)
    std::fprintf(stderr, "descriptors at the start:\n%sdescriptors now:\n%s", baselineListing.c_str(),
                 descriptorListing().c_str());
  FUZZ_CHECK(openDescriptors() == baselineDescriptors);
}

void stopServer() {
  waitForServerSide();
  server->loop.stop();
  server->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(server->root, ignored);
}

// Sends the input, half-closes, and reads until the server closes.
// `pause` lets the server find nothing at first, so that it waits.
std::string exchange(std::string_view input, std::chrono::milliseconds pause = 0ms) {
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
  const int client = pair[0];
  server->started.fetch_add(1);
  startServing(pair[1], server->finished);
  std::this_thread::sleep_for(pause);

  std::string output;
  std::size_t sent = 0;
  bool writing = true;
  const auto deadline = Clock::now() + inputDeadline;
  for (;;) {
    if (writing && sent == input.size()) {
      ::shutdown(client, SHUT_WR);
      writing = false;
    }
    pollfd wait{client, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr,
                   "broken property: the connection did not end within the deadline\n"
                   "sent %zu of %zu bytes%s; received %zu bytes:\n%s\n",
                   sent, input.size(), writing ? "" : " and half-closed", output.size(), output.c_str());
      __builtin_trap();
    }
    if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
    if (writing && (wait.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t wrote = ::send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (wrote > 0) sent += static_cast<std::size_t>(wrote);
      // The server may close before it has read everything.
      else if (wrote < 0 && errno != EAGAIN && errno != EINTR) writing = false;
    }
    char buffer[65536];
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  ::close(client);
  return output;
}

// ---- Reading the output back --------------------------------------------

struct Head {
  int status = 0;
  bool http11 = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  bool chunked = false;
  bool closes = false;
  bool hasContentType = false;
};

bool isTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view takeLine(std::string_view& rest) {
  std::size_t end = rest.find("\r\n");
  FUZZ_CHECK(end != std::string_view::npos);
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return line;
}

std::uint64_t parseDecimal(std::string_view text) {
  FUZZ_CHECK(!text.empty() && text.size() <= 18);
  FUZZ_CHECK(text == "0" || text.front() != '0');
  std::uint64_t value = 0;
  for (char c : text) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

Head readHead(std::string_view& rest) {
  Head head;
  std::string_view statusLine = takeLine(rest);
  FUZZ_CHECK(statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 "));
  head.http11 = statusLine[7] == '1';
  FUZZ_CHECK(statusLine.size() > 13 && statusLine[12] == ' ');
  head.status = static_cast<int>(parseDecimal(statusLine.substr(9, 3)));
  FUZZ_CHECK(head.status >= 100 && head.status <= 999);
  int lengthFields = 0;
  for (;;) {
    std::string_view line = takeLine(rest);
    if (line.empty()) break;
    std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    for (unsigned char c : name) FUZZ_CHECK(isTokenByte(c));
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    if (equalsIgnoringCase(name, "Content-Length")) {
      ++lengthFields;
      head.hasLength = true;
      head.length = parseDecimal(value);
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      FUZZ_CHECK(value == "chunked");
      head.chunked = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      head.closes = head.closes || value == "close";
    } else if (equalsIgnoringCase(name, "Content-Type")) {
      head.hasContentType = true;
    }
  }
  FUZZ_CHECK(lengthFields <= 1);
  FUZZ_CHECK(!(head.hasLength && head.chunked));
  return head;
}

void skipChunkedBody(std::string_view& rest) {
  for (;;) {
    std::string_view sizeLine = takeLine(rest);
    FUZZ_CHECK(!sizeLine.empty() && sizeLine.size() <= 15);
    FUZZ_CHECK(sizeLine == "0" || sizeLine.front() != '0');
    std::uint64_t size = 0;
    for (char c : sizeLine) {
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (size == 0) break;
    FUZZ_CHECK(rest.size() >= size + 2);
    FUZZ_CHECK(rest.substr(size, 2) == "\r\n");
    rest.remove_prefix(size + 2);
  }
  FUZZ_CHECK(rest.starts_with("\r\n"));  // no trailer fields are sent
  rest.remove_prefix(2);
}

// A response to HEAD carries its length but no body. The requests' bytes
// are the only hint of one; a body of this tree never starts like a
// response.
bool looksBodyless(std::string_view rest, bool headPossible) {
  return headPossible && (rest.empty() || rest.starts_with("HTTP/1."));
}

void checkOutput(std::string_view output, bool headPossible) {
  std::string_view rest = output;
  while (!rest.empty()) {
    Head head = readHead(rest);
    const bool noBodyStatus = (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
    if (noBodyStatus) {
      FUZZ_CHECK(!head.chunked);
      if (head.status == 304) FUZZ_CHECK(!head.hasLength && !head.hasContentType);
      if (head.status < 200) {
        FUZZ_CHECK(head.status == 100 && !head.hasLength);
        continue;
      }
    } else if (head.chunked) {
      FUZZ_CHECK(head.http11);
      if (!looksBodyless(rest, headPossible)) skipChunkedBody(rest);
    } else if (head.hasLength) {
      if (!(head.length > 0 && looksBodyless(rest, headPossible))) {
        FUZZ_CHECK(rest.size() >= head.length);
        rest.remove_prefix(head.length);
      }
    } else if (!looksBodyless(rest, headPossible)) {
      // A body that ends with the connection: the last response, and one
      // that says so when the protocol would otherwise keep the connection.
      if (head.http11) FUZZ_CHECK(head.closes);
      rest = {};
    }
    // Nothing follows an answer that closes the connection.
    if (head.closes) FUZZ_CHECK(rest.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the server itself does: a vanished peer is an error code, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  server = new Server();
  // The event loop opens its own descriptors on the first wait: count after
  // a first connection.
  // It waits for readability and runs a timer (a half-close) to be sure.
  exchange("GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", 50ms);
  baselineDescriptors = -1;
  const auto deadline = Clock::now() + inputDeadline;
  while (server->finished.load() != server->started.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  baselineDescriptors = openDescriptors();
  baselineListing = descriptorListing();
  std::atexit(stopServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = site::fuzz::asText(data, size);
  const std::string output = exchange(input);
  checkOutput(output, input.find("HEAD") != std::string_view::npos);
  waitForServerSide();
  return 0;
}
