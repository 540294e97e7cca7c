// The floor's answers on the server's own event loop: the same system calls
// per request as floor_server.cpp, with the loop, the sockets and the tasks
// of server/transport instead of Asio's. Run beside floor_server, it shows
// what the choice of event loop costs or saves, apart from any HTTP work.
//
//   cd SITE && floor_loop_server        serves SITE/dist on port 3000
//   floor_loop_server --accept-in-workers
//                                       each worker accepts on a listener of
//                                       its own (SO_REUSEPORT) instead of one
//                                       thread accepting for all: what new
//                                       connections cost without the hand-off

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/floor_answer.hpp"
#include "server/runtime/connection_socket.hpp"
#include "server/runtime/event_loop.hpp"
#include "server/runtime/task.hpp"

namespace {

site::Task<void> serve(site::EventLoop& loop, int fd) {
  site::ConnectionSocket socket(loop, fd);
  std::string in, out;
  char buffer[4096];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > floor_answer::headLimit) co_return;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        in.append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (co_await socket.waitReadable()) co_return;
      } else {
        co_return;
      }
    }
    std::string_view head(in.data(), end + 4);
    bool closing = floor_answer::holds(head, "\r\nconnection: close");
    out.clear();
    floor_answer::answer(head, out);
    in.erase(0, end + 4);
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t put = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (put >= 0) {
        sent += static_cast<std::size_t>(put);
      } else if (errno == EAGAIN || errno == EINTR) {
        if (co_await socket.waitWritable()) co_return;
      } else {
        co_return;
      }
    }
    if (closing) co_return;
  }
}

int listenOn3000(bool reusePort) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (reusePort ? SOCK_NONBLOCK : 0), 0);
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3000);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (reusePort && ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("floor_loop_server: cannot listen on port 3000");
    std::exit(1);
  }
  return listener;
}

// One worker's own accept loop, on its event loop.
site::Task<void> acceptHere(site::EventLoop& loop, int listener) {
  site::ConnectionSocket socket(loop, listener);
  int on = 1;
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      loop.spawn(serve(loop, fd));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (co_await socket.waitReadable()) co_return;
    } else {
      co_await loop.sleepFor(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool acceptInWorkers = argc > 1 && std::string_view(argv[1]) == "--accept-in-workers";
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int workers = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;

  std::vector<std::unique_ptr<site::EventLoop>> loops;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    loops.push_back(std::make_unique<site::EventLoop>());
    site::EventLoop* loop = loops.back().get();
    if (acceptInWorkers) {
      int listener = listenOn3000(true);
      loop->post([loop, listener] { loop->spawn(acceptHere(*loop, listener)); });
    }
    threads.emplace_back([loop] { loop->run(); });
  }
  if (acceptInWorkers) {
    for (auto& thread : threads) thread.join();
    return 0;
  }

  int listener = listenOn3000(false);
  int on = 1;
  for (std::size_t next = 0;; ++next) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors and the like: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    site::EventLoop& loop = *loops[next % loops.size()];
    loop.post([&loop, fd] { loop.spawn(serve(loop, fd)); });
  }
}
