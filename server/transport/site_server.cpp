#include "server/transport/site_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <latch>
#include <optional>
#include <system_error>

#include "server/runtime/cpu_quota.hpp"
#include "server/runtime/heap_policy.hpp"
#include "server/runtime/memory_limit.hpp"
#include "server/transport/client_connection.hpp"
#include "server/transport/handler_failure.hpp"
#include "server/transport/peer_address.hpp"

namespace site {
namespace {

using namespace std::chrono_literals;

constexpr auto firstRetryDelay = 5ms;
constexpr auto maxRetryDelay = 1000ms;

// Accepted sockets get no delay and keep-alive probes after 15 seconds of
// silence, every 15 seconds. Failures are ignored: the connection is served
// either way. Returns whether every option took.
bool setConnectionOptions(int fd) {
  int on = 1;
  int keepSeconds = 15;
  bool all = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  all &= ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  all &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepSeconds, sizeof keepSeconds) == 0;
  all &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepSeconds, sizeof keepSeconds) == 0;
  return all;
}

PeerAddress peerOf(const sockaddr_storage& address) {
  return PeerAddress::of(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// EINTR is repeated at once before this is asked.
bool isRetriedWithDelay(int code) {
  return code == EMFILE || code == ENFILE || code == EAGAIN || code == ETIMEDOUT;
}

// Linux reports network errors of a connection that is still pending through
// accept itself; they concern that one peer, so they must not stop the server.
bool isPendingConnectionError(int code) {
  switch (code) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Under a memory limit the accept loop reads the use after this many
// connections, or when this long has passed, whichever comes first, and
// while it waits for memory; an accept that waits for a connection returns
// to read it after acceptWaitForMemoryRead (SO_RCVTIMEO).
constexpr unsigned acceptsPerMemoryRead = 8;
constexpr auto memoryReadInterval = 20ms;
constexpr auto acceptWaitForMemoryRead = 100ms;
// What a connection waiting for the rest of its head holds, about.
constexpr std::uint64_t heldHeadBytes = 6 * 1024;

// A worker's part in getting below the memory limit: it closes its newest
// `heads` connections that wait for a head, then, once they have ended,
// gives its free pages back to the system. With no head left to close
// there is nothing new to give back either.
Task<void> relieveMemory(WorkerContext& worker, std::size_t heads) {
  if (heads > 0) {
    if (worker.heldHeads().closeNewest(heads) == 0) co_return;
    co_await worker.loop().sleepFor(1ms);
  }
  heapPolicy::giveBackFreePages();
}

std::string delayText(std::chrono::milliseconds delay) {
  if (delay >= 1000ms && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// Called while the failure to start serving `accepted` is handled: nothing
// owns the socket yet.
void closeUnstarted(const AcceptedSocket& accepted, PlainLogger& logger) noexcept {
  ::close(accepted.fd);
  try {
    logger.logLine(handlerFailureLine(peerOf(accepted.peer).text()));
  } catch (...) {
    // Not even the line could be made; the socket is closed all the same.
  }
}

}  // namespace

NetError failureError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    std::string what = e.what();
    std::string description = e.code().message();
    if (what.ends_with(description)) what.resize(what.size() - description.size());
    else what += ": ";
    return NetError{e.code().value(), what + systemErrorText(e.code().value())};
  } catch (const std::exception& e) {
    return NetError{0, e.what()};
  } catch (...) {
    return NetError{0, "unknown failure"};
  }
}

void startConnection(WorkerContext& worker, const AcceptedSocket& accepted, RequestHandler& handler,
                     PlainLogger& logger) noexcept {
  try {
    // The task starts only inside spawn, and spawn throws only before that:
    // a failure here leaves the socket to this function.
    worker.loop().spawn(serveConnection(worker, accepted.fd, handler, logger, peerOf(accepted.peer)));
  } catch (...) {
    closeUnstarted(accepted, logger);
  }
}

SiteServer::Worker::Worker(SiteServer& owner) : server(owner) {
  context.loop().addHandoff(*this);
  context.loop().handleTaskFailures(*this);
}

SiteServer::Worker::~Worker() {
  for (const AcceptedSocket& socket : accepted.take()) ::close(socket.fd);
}

void SiteServer::Worker::take() { taken = &accepted.take(); }

void SiteServer::Worker::runTaken() noexcept {
  for (const AcceptedSocket& socket : *taken) startConnection(context, socket, server.handler_, server.logger_);
  taken->clear();
}

// A failure that left a task: a connection's own road could not even say
// it. The connection, and its peer's text with it, is gone; the line is
// tried once more without the peer.
void SiteServer::Worker::taskFailed(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    try {
      server.logger_.logLine(handlerFailureLine(std::string()));
    } catch (...) {
      // Nothing left to say it with; the task has ended all the same.
    }
  }
}

// A loop that fails cannot go on: its connections would never be served
// again. Its failure ends the accept loop, and so the server.
void SiteServer::Worker::serve(std::latch& started) {
  std::exception_ptr failure;
  try {
    heapPolicy::startWorker(context.loop());
  } catch (...) {
    failure = std::current_exception();
  }
  started.count_down();
  if (!failure) {
    try {
      context.loop().run();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    NetError error = failureError(failure);
    error.text.insert(0, "worker: ");
    server.endAccepting(std::move(error));
  }
}

SiteServer::SiteServer(std::string listenAddress, RequestHandler& handler, PlainLogger& logger, unsigned workers)
    : listenAddress_(std::move(listenAddress)), handler_(handler), logger_(logger) {
  // sendfile to a socket whose peer is gone raises SIGPIPE; such a write must
  // fail for its own connection only.
  ::signal(SIGPIPE, SIG_IGN);
  if (workers == 0) workers = usableCpuCount();
  // Every worker has made its allocator state before the first accept.
  std::latch started(workers);
  unsigned running = 0;
  try {
    for (; running < workers; ++running) {
      // The loop's own descriptors are made here, at start: made lazily they
      // would fail exactly when the descriptor limit is reached.
      workers_.push_back(std::make_unique<Worker>(*this));
      Worker* worker = workers_.back().get();
      worker->thread = std::thread([worker, &started] { worker->serve(started); });
    }
  } catch (...) {
    started.count_down(workers - running);
    started.wait();
    stopWorkers();
    throw;
  }
  started.wait();
}

SiteServer::~SiteServer() {
  stop();
  stopWorkers();
}

void SiteServer::stopWorkers() {
  for (auto& worker : workers_) worker->context.loop().stop();
  for (auto& worker : workers_)
    if (worker->thread.joinable()) worker->thread.join();
}

std::expected<ListeningSocket, NetError> SiteServer::startListening() { return site::startListening(listenAddress_); }

void SiteServer::stop() { endAccepting(NetError{0, "server stopped"}); }

void SiteServer::endAccepting(NetError reason) {
  std::lock_guard lock(stopMutex_);
  if (stopped_.load(std::memory_order_relaxed)) return;
  endReason_ = std::move(reason);
  stopped_.store(true, std::memory_order_release);
  retryWake_.notify_all();
  // Wakes an accept blocked on the listener.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RD);
}

bool SiteServer::stopRequested() const { return stopped_.load(std::memory_order_acquire); }

void SiteServer::closeListener(ListeningSocket& listener) {
  {
    std::lock_guard lock(stopMutex_);
    listenFd_ = -1;
  }
  ::close(listener.fd);
  listener.fd = -1;
}

// The record goes to the worker as it is: its task, and the peer's text, are
// made on the worker's thread.
void SiteServer::dispatch(const AcceptedSocket& accepted) {
  Worker& worker = *workers_[next_];
  next_ = (next_ + 1) % workers_.size();
  try {
    if (worker.accepted.push(accepted)) worker.context.loop().wake();
  } catch (...) {
    closeUnstarted(accepted, logger_);
  }
}

NetError SiteServer::acceptLoop(ListeningSocket& listener) {
  std::chrono::milliseconds delay{0};
  // Sockets accepted from the listener inherit its options, which saves
  // four calls per connection; set them one by one only if that fails.
  const bool inherited = setConnectionOptions(listener.fd);
  // The listener blocks in accept (listener.cpp); stop() ends a blocked
  // accept by shutting the listener down.
  {
    std::lock_guard lock(stopMutex_);
    listenFd_ = listener.fd;
  }
  // Near its memory limit the server takes no new connection: they wait in
  // the backlog until memory is back below the resume mark.
  const std::optional<MemoryLimit> memoryLimit = MemoryLimit::ofCgroup();
  unsigned acceptsSinceRead = 0;
  auto lastRead = std::chrono::steady_clock::now();
  if (memoryLimit) {
    timeval interval{0, std::chrono::microseconds(acceptWaitForMemoryRead).count()};
    ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);
  }
  while (!stopRequested()) {
    if (memoryLimit) {
      auto now = std::chrono::steady_clock::now();
      if (++acceptsSinceRead >= acceptsPerMemoryRead || now - lastRead >= memoryReadInterval) {
        acceptsSinceRead = 0;
        lastRead = now;
        std::optional<std::uint64_t> use = memoryLimit->readUse();
        if (use && *use >= memoryLimit->pauseMark()) waitForMemory(*memoryLimit);
      }
    }
    AcceptedSocket accepted;
    socklen_t length = sizeof accepted.peer;
    int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&accepted.peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds{0};
      if (!inherited) setConnectionOptions(fd);
      accepted.fd = fd;
      dispatch(accepted);
      continue;
    }
    int code = errno;
    if (stopRequested()) break;
    if (code == EINTR || isPendingConnectionError(code)) continue;
    // The listener's receive timeout: time to read the memory use again.
    if (code == EAGAIN && memoryLimit) continue;
    std::string text = "accept tcp " + listener.localAddress + ": accept4: " + systemErrorText(code);
    if (isRetriedWithDelay(code)) {
      delay = delay.count() == 0 ? std::chrono::milliseconds(firstRetryDelay) : std::min(delay * 2, std::chrono::milliseconds(maxRetryDelay));
      logger_.logLine("http: Accept error: " + text + "; retrying in " + delayText(delay));
      // Sleep for the delay, but wake at once for stop().
      std::unique_lock lock(stopMutex_);
      if (retryWake_.wait_for(lock, delay, [this] { return stopRequested(); })) break;
      continue;
    }
    closeListener(listener);
    return NetError{code, std::move(text)};
  }
  closeListener(listener);
  std::lock_guard lock(stopMutex_);
  return endReason_;
}

void SiteServer::waitForMemory(const MemoryLimit& limit) {
  // The first round only gives free pages back: a burst just ended may
  // hold them. Later rounds close held heads too, enough to get below the
  // resume mark. What is held beyond heads keeps accepting paused until it
  // ends: resuming early let a burst of listings in that the limit could
  // not hold.
  for (unsigned round = 0; !stopRequested(); ++round) {
    std::optional<std::uint64_t> use = limit.readUse();
    if (!use || *use < limit.resumeMark()) return;
    const std::size_t heads = round == 0 ? 0 : (*use - limit.resumeMark()) / heldHeadBytes / workers_.size() + 1;
    for (auto& worker : workers_) {
      WorkerContext& context = worker->context;
      context.loop().post([&context, heads] { context.loop().spawn(relieveMemory(context, heads)); });
    }
    std::unique_lock lock(stopMutex_);
    if (retryWake_.wait_for(lock, memoryReadInterval, [this] { return stopRequested(); })) return;
  }
}

}  // namespace site
