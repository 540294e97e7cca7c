// Whole connections: the input, as one pipelined byte stream, goes over a
// socket pair into the real connection code serving a small temporary tree.
// What comes back must be a sequence of well-formed responses followed by
// nothing, and the connection must end.
//
// The first two bytes of the input choose a pace: the send buffer of the
// server's end of the pair, and how much the reading end takes per read
// (each one of eight; the seeds name them by the digits '0' to '7', and
// "00" leaves both as they are). A small buffer and small reads make the
// server wait for room in the socket, again and again. A paced stream is
// served a second time at the fast pace, and both must give the same bytes
// (but for dates and multipart boundaries): how fast the peer reads never
// changes an answer.

#include <fcntl.h>
#include <netinet/in.h>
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

// How the bytes of one exchange flow.
struct Pace {
  int serverSendBuffer = 0;  // 0: as the kernel sizes it
  std::size_t readLimit = 0;  // reads of 1 to this many bytes; 0: all there is
  std::uint64_t seed = 0;     // of the read sizes
  bool fast() const { return serverSendBuffer == 0 && readLimit == 0; }
};

// The kernel doubles a send buffer size and raises it to at least 4608.
constexpr int serverSendBuffers[8] = {0, 1, 3000, 5000, 9000, 17000, 33000, 70000};
constexpr std::size_t readLimits[8] = {0, 1, 7, 64, 509, 1500, 4096, 16384};
// Small reads are kept to the start of the answers, so that an input of many
// large answers still ends well within the deadline.
constexpr std::size_t pacedReadBytes = 64 * 1024;

Pace paceOf(std::uint8_t sendBufferChoice, std::uint8_t readChoice) {
  return Pace{serverSendBuffers[sendBufferChoice % 8], readLimits[readChoice % 8],
              static_cast<std::uint64_t>(sendBufferChoice) << 8 | readChoice};
}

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
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    co_await serveConnection(server->worker, fd, server->routes, server->logger,
                             PeerAddress::of(reinterpret_cast<const sockaddr*>(&peer), sizeof peer));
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
std::string exchange(std::string_view input, Pace pace = {}, std::chrono::milliseconds pause = 0ms) {
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
  const int client = pair[0];
  if (pace.serverSendBuffer > 0)
    FUZZ_CHECK(::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &pace.serverSendBuffer, sizeof pace.serverSendBuffer) == 0);
  site::fuzz::PieceSizes readSizes(pace.seed);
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
    std::size_t want = sizeof buffer;
    if (pace.readLimit > 0 && output.size() < pacedReadBytes) want = readSizes.next(pace.readLimit);
    ssize_t got = ::recv(client, buffer, want, 0);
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

// What may differ between two exchanges of the same input: the clock may
// turn, and every multipart answer draws a boundary of its own. Each Date
// value becomes "<date>", each boundary "<boundary>" wherever it occurs.
std::string maskVarying(std::string text) {
  constexpr std::string_view field = "\r\nDate: ";
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    const std::size_t start = at + field.size();
    if (start + 29 <= text.size() && text.compare(start + 25, 4, " GMT") == 0) text.replace(start, 29, "<date>");
  }
  constexpr std::string_view parameter = "; boundary=";
  for (std::size_t at = text.find(parameter); at != std::string::npos; at = text.find(parameter, at + 1)) {
    const std::size_t start = at + parameter.size();
    const std::string boundary = text.substr(start, text.find("\r\n", start) - start);
    if (boundary.empty() || boundary == "<boundary>") continue;
    constexpr std::string_view mask = "<boundary>";
    for (std::size_t found = text.find(boundary); found != std::string::npos;
         found = text.find(boundary, found + mask.size()))
      text.replace(found, boundary.size(), mask);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the server itself does: a vanished peer is an error code, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  server = new Server();
  // The event loop opens its own descriptors on the first wait: count after
  // a first connection.
  // It waits for readability and runs a timer (a half-close) to be sure.
  exchange("GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", Pace{}, 50ms);
  baselineDescriptors = -1;
  const auto deadline = Clock::now() + inputDeadline;
  while (server->finished.load() != server->started.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  baselineDescriptors = openDescriptors();
  baselineListing = descriptorListing();
  std::atexit(stopServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  site::fuzz::InputReader reader(site::fuzz::asText(data, size));
  const std::uint8_t sendBufferChoice = reader.byte();
  const Pace pace = paceOf(sendBufferChoice, reader.byte());
  const std::string_view input = reader.rest();
  const std::string output = exchange(input, pace);
  checkOutput(output, input.find("HEAD") != std::string_view::npos);
  waitForServerSide();
  if (!pace.fast()) {
    const std::string fastOutput = exchange(input);
    if (maskVarying(output) != maskVarying(fastOutput)) {
      std::fprintf(stderr, "broken property: the answers differ with the pace\n--- paced:\n%s\n--- fast:\n%s\n",
                   output.c_str(), fastOutput.c_str());
      __builtin_trap();
    }
    waitForServerSide();
  }
  return 0;
}
