#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/logging/plain_logger.hpp"
#include "server/runtime/event_loop.hpp"
#include "server/runtime/memory_limit.hpp"
#include "server/transport/listener.hpp"
#include "server/transport/worker_context.hpp"
#include "server/http/response_sink.hpp"

namespace site {

// The HTTP server: a listener, an accept loop on the calling thread and one
// event loop per worker thread, to which accepted sockets go round-robin.
class SiteServer {
 public:
  // `workers` 0 means one per usable CPU.
  SiteServer(std::string listenAddress, RequestHandler& handler, PlainLogger& logger = plainLogger(),
             unsigned workers = 0);
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  std::expected<ListeningSocket, NetError> startListening();
  // Accepts until a failure that is not retried, which it returns after
  // closing the listener; also returns once stop() was called ("server
  // stopped", code 0) or a worker's loop failed (with that failure).
  NetError acceptLoop(ListeningSocket& listener);
  // Makes a running or later acceptLoop return. Safe from any thread.
  void stop();

 private:
  struct Worker {
    WorkerContext context;
    std::thread thread;
  };
  struct Accepted {
    int fd = -1;
    sockaddr_storage peer{};
  };
  void dispatch(const Accepted& accepted);
  // The first call decides what acceptLoop returns.
  void endAccepting(NetError reason);
  bool stopRequested() const;
  void closeListener(ListeningSocket& listener);
  // Returns once the use is below the limit's resume mark (or on stop()),
  // having the workers give memory back meanwhile.
  void waitForMemory(const MemoryLimit& limit);

  std::string listenAddress_;
  RequestHandler& handler_;
  PlainLogger& logger_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
  // Guards the listener's descriptor against reuse between stop() and the
  // loop's close, and the reason the loop ends; never taken on the request
  // path.
  std::mutex stopMutex_;
  std::condition_variable retryWake_;
  int listenFd_ = -1;
  NetError endReason_;
  std::atomic<bool> stopped_{false};
};

}  // namespace site
