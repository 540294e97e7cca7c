// The latency probe: one request for the small file every few milliseconds on
// a keep-alive connection of its own, on a thread of its own, with the
// latencies kept while measuring and summed up at the end.

#include "bench/soak/probe.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/soak/head_check.hpp"
#include "bench/soak/net.hpp"

namespace soak {

using Clock = std::chrono::steady_clock;

// Times one small request at a fixed pace and turns the times into percentiles. run() loops on the
// probe's thread and dials when it has no connection; exchange() returns an empty text for success
// or the reason for a failure. latencies_ has no lock, so report() may be called only after stop()
// has joined that thread. measure() gates the latencies alone; failures count from the start. A
// percentile is the sample at q * (n - 1), cut to a whole index: of 1000 sorted samples p99 is
// number 989, counting from 0.
void Probe::report() const {
  std::vector<double> sorted = latencies_;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
  std::printf("probe: %zu requests, one every %d ms on its own keep-alive connection; latency median %.2f ms, "
              "p99 %.2f ms, p99.9 %.2f ms, worst %.2f ms; %ld failed\n",
              sorted.size(), options_.probeIntervalMs, at(0.5), at(0.99), at(0.999),
              sorted.empty() ? 0.0 : sorted.back(), failures_.load());
}

int Probe::connect() {
  int fd = dialLoopback(options_.port);
  if (fd >= 0) setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  return fd;
}

// One exchange; empty when the answer was the small file.
std::string Probe::exchange(int fd) {
  static constexpr std::string_view request = "GET /small.txt HTTP/1.1\r\nHost: probe\r\n\r\n";
  // MSG_NOSIGNAL makes a write to a closed connection an error instead of a SIGPIPE that would end
  // the process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "send failed";
  std::string in;
  char buffer[8192];
  std::size_t end = std::string::npos;
  for (;;) {
    if (end == std::string::npos) end = in.find("\r\n\r\n");
    if (end != std::string::npos && in.size() >= end + 4 + fixture_.small.size()) break;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return got == 0 ? "end of stream" : std::string("no answer: ") + std::strerror(errno);
    in.append(buffer, static_cast<std::size_t>(got));
  }
  auto head = parseHead(std::string_view(in).substr(0, end));
  if (!head) return "malformed head";
  Expect expect;
  expect.contentLength = static_cast<long>(fixture_.small.size());
  std::string why = checkHead(*head, expect);
  if (!why.empty()) return why;
  // npos compares up to the end of the input, so surplus bytes fail too.
  if (in.compare(end + 4, std::string::npos, fixture_.small) != 0) return "body differs or extra bytes";
  return {};
}

void Probe::run() {
  int fd = -1;
  Clock::time_point next = Clock::now();
  while (!stop_) {
    next += std::chrono::milliseconds(options_.probeIntervalMs);
    Clock::time_point began = Clock::now();
    if (fd < 0) fd = connect();
    std::string why = fd < 0 ? std::string("connect failed") : exchange(fd);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!why.empty()) {
      ++failures_;
      tally_.problem("probe", why, "");
      // The rest of an answer may still be on its way, so the connection is not reused; -1 makes
      // the next pass dial again.
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (measuring_) latencies_.push_back(took);
    // next advances in fixed steps, so after a slow exchange it lies in the past, and requests
    // follow without a sleep until the schedule is caught up.
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace soak
