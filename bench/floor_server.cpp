// The floor of the side-by-side benchmark: a program that does, for each
// request, only the system calls that any static file server has to make when
// it caches nothing, and nothing else. No HTTP beyond what the benchmark's
// requests need, no dates, no types, at most 4 KiB of a file, and a listing
// (a directory below the root) unsorted and unescaped; see floor_answer.hpp.
//
//   cd SITE && floor_server        serves SITE/dist on port 3000
//
// Per request: the head is read; the path between the first two blanks is
// opened below "dist" (for "/" the directory "dist" is opened and inspected
// first, then "dist/index.html"); the file is inspected, repositioned for a
// "Range: bytes=A-B" field, read (at most 4 KiB) and closed; head and bytes
// leave in one write. A file that cannot be opened gets a 404 without a body.
// A head holding "Connection: close" ends the connection after its answer.
//
// One thread accepts and hands each connection to one of the workers, one per
// CPU of the affinity mask, each running an io_context of its own; every
// connection is a coroutine on its worker.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "bench/floor_answer.hpp"

namespace {

using asio::ip::tcp;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

using floor_answer::answer;
using floor_answer::headLimit;
using floor_answer::holds;

asio::awaitable<void> serve(Socket socket) {
  std::string in, out;
  std::array<char, 4096> buffer;
  std::error_code error;
  auto quietly = asio::redirect_error(asio::use_awaitable, error);
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > headLimit) co_return;
      std::size_t got = co_await socket.async_read_some(asio::buffer(buffer), quietly);
      if (error) co_return;
      in.append(buffer.data(), got);
    }
    std::string_view head(in.data(), end + 4);
    bool closing = holds(head, "\r\nconnection: close");
    out.clear();
    answer(head, out);
    in.erase(0, end + 4);
    co_await asio::async_write(socket, asio::buffer(out), quietly);
    if (error || closing) co_return;
  }
}

}  // namespace

int main() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int workers = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    keep.push_back(asio::make_work_guard(*contexts.back()));
    threads.emplace_back([context = contexts.back().get()] { context->run(); });
  }

  asio::io_context acceptContext(1);
  std::error_code error;
  tcp::acceptor acceptor(acceptContext);
  tcp::endpoint endpoint(tcp::v4(), 3000);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "floor_server: cannot listen on port 3000: %s\n", error.message().c_str());
    return 1;
  }
  for (std::size_t next = 0;; ++next) {
    asio::io_context& context = *contexts[next % contexts.size()];
    Socket socket = acceptor.accept(context, error);
    if (error) {
      // Out of descriptors and the like: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    asio::co_spawn(context, serve(std::move(socket)), asio::detached);
  }
}
