// Memory of idle keep-alive connections and request latency beside them.
//
// A child process runs the connection loop on one thread; this process
// opens 10,000 connections to it, makes one request on each and leaves them
// idle, then reads the child's resident set size from /proc. Meanwhile one
// more connection times sequential requests. The child has its own
// descriptor table, so both sides fit the usual 20,000-descriptor limit.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/transport/site_server.hpp"

namespace {

constexpr int idleConnections = 10000;
constexpr int warmUpConnections = 200;
constexpr int timedRequests = 2000;
const std::string request = "GET /index.html HTTP/1.1\r\nHost: bench\r\n\r\n";

// Answers each request with the same 18-byte body, so the figures reflect the connection and not
// the content.
class HelloHandler : public site::RequestHandler {
 public:
  site::Task<void> handle(site::ResponseSink& sink, site::IncomingRequest&) override {
    sink.header().set("Content-Type", "text/plain");
    co_await sink.writeBody("hello, idle world\n");
  }
};

// Body of the forked child. The death signal makes the kernel kill it if the parent ends early, so
// no server is left behind.
[[noreturn]] void runServerChild(int listenFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  HelloHandler handler;
  // The real accept loop and one worker loop, as the server runs them.
  site::SiteServer server("127.0.0.1:0", handler, site::plainLogger(), 1);
  // Wraps the listening socket inherited through fork, whose port the parent already knows.
  site::ListeningSocket listener{listenFd, false, "127.0.0.1:0"};
  server.acceptLoop(listener);
  // Leaves without running exit handlers or flushing stdio buffers, which are copies of the
  // parent's.
  std::_Exit(0);
}

// Lifts the soft limit to the hard one. It has to run before the fork, because the child inherits
// its limits then.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The second number in statm is the resident size in pages: 2,000 pages of 4,096 bytes give
// 8,192,000. An unreadable file yields 0.
long residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Opens a blocking loopback connection that the caller must close, or returns -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One request and its (small, length-framed) answer, within 5 seconds.
bool exchange(int fd) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string received;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::size_t at = received.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits. With
      // the blank line found at 100 and a body of 18, the answer is complete at 122 bytes.
      if (at != std::string::npos && received.size() >= headEnd + 4 + std::stoul(received.substr(at + 16))) return true;
    }
    // Worked out again before each wait, so an answer arriving in pieces still has 5 seconds in
    // total.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    pollfd wait{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, left) <= 0) return false;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// Listens before forking, so the kernel can queue connections before the child starts to accept.
// Memory is read before and after the idle connections are opened, and the timed requests run
// while those are still open.
void IdleKeepAliveConnections(benchmark::State& state) {
  raiseDescriptorLimit();
  int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd, 4096);
  socklen_t length = sizeof address;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  // The bind asked for port 0, so the kernel chose a free one; getsockname has filled it in.
  int port = ntohs(address.sin_port);

  pid_t child = ::fork();
  if (child == 0) runServerChild(listenFd);
  ::close(listenFd);

  std::vector<int> idle;
  idle.reserve(idleConnections);
  for (auto _ : state) {
    // Warm the server's pools and allocators so they do not count as growth.
    for (int i = 0; i < warmUpConnections; ++i) {
      int fd = connectTo(port);
      if (fd < 0 || !exchange(fd)) {
        state.SkipWithError("warm-up request failed");
        break;
      }
      ::close(fd);
    }
    ::usleep(200000);
    // Read after the warm-up connections are closed and a pause of 200 ms has given the server
    // time to finish with them.
    long before = residentBytes(child);

    for (int i = 0; i < idleConnections; ++i) {
      int fd = connectTo(port);
      if (fd < 0 || !exchange(fd)) {
        state.SkipWithError("could not open an idle connection");
        break;
      }
      // Kept open until the end; closing it here would take the connection out of the second
      // memory reading.
      idle.push_back(fd);
    }
    ::usleep(200000);
    long after = residentBytes(child);

    int timed = connectTo(port);
    std::vector<double> micros;
    micros.reserve(timedRequests);
    for (int i = 0; i < timedRequests && timed >= 0; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!exchange(timed)) break;
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (timed >= 0) ::close(timed);
    std::sort(micros.begin(), micros.end());

    state.counters["idle_connections"] = static_cast<double>(idle.size());
    // Growth is shared over the connections really opened: 20,480,000 bytes over 10,000 would be
    // 2,048 each. The empty case avoids a division by zero.
    state.counters["rss_growth_bytes_per_idle_connection"] =
        idle.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(idle.size());
    state.counters["server_rss_before_kib"] = static_cast<double>(before) / 1024;
    state.counters["server_rss_after_kib"] = static_cast<double>(after) / 1024;
    if (!micros.empty()) {
      state.counters["request_median_us"] = micros[micros.size() / 2];
      // Multiplies before dividing, since 99 / 100 is 0 in integers. For 2,000 samples the index
      // is 1980, and the median's is 1000.
      state.counters["request_p99_us"] = micros[micros.size() * 99 / 100];
    }
  }
  // The child's accept loop is ended by SIGKILL, and waitpid then collects it so that no zombie
  // remains.
  for (int fd : idle) ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// One iteration only: the idle list is not emptied between passes, so a second would open another
// 10,000 connections on top.
BENCHMARK(IdleKeepAliveConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
