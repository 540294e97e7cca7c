#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/logging/plain_logger.hpp"
#include "server/runtime/event_loop.hpp"
#include "server/transport/listener.hpp"
#include "server/transport/worker_context.hpp"
#include "server/http/response_sink.hpp"

namespace site {

// Number of CPUs this process may run on (its affinity mask), no more than its
// cgroup CPU quota rounded up, at least 1.
unsigned usableCpuCount();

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
  // closing the listener; also returns (with code 0) once stop() was called.
  NetError acceptLoop(ListeningSocket& listener);
  // Makes a running or later acceptLoop return. Safe from any thread.
  void stop();

  unsigned workerCount() const { return static_cast<unsigned>(workers_.size()); }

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
  bool stopRequested() const;
  void closeListener(ListeningSocket& listener);

  std::string listenAddress_;
  RequestHandler& handler_;
  PlainLogger& logger_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
  int wakeFd_ = -1;
  // Guards the listener's descriptor against reuse between stop() and the
  // loop's close; never taken on the request path.
  std::mutex stopMutex_;
  int listenFd_ = -1;
  std::atomic<bool> stopped_{false};
};

}  // namespace site
