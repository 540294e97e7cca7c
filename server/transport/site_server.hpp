#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/logging/plain_logger.hpp"
#include "server/runtime/event_loop.hpp"
#include "server/runtime/handoff_queue.hpp"
#include "server/runtime/memory_limit.hpp"
#include "server/transport/listener.hpp"
#include "server/transport/worker_context.hpp"
#include "server/http/response_sink.hpp"

namespace site {

// A socket the accept thread hands to a worker, with its peer's address.
struct AcceptedSocket {
  int fd = -1;
  sockaddr_storage peer{};
};

// Serves `accepted` on a task of the worker's loop, on its thread. Where
// the task cannot be made, the socket is closed and the failure logged as a
// failure of serving that peer; nothing else ends.
void startConnection(WorkerContext& worker, const AcceptedSocket& accepted, RequestHandler& handler,
                     PlainLogger& logger) noexcept;

// A failure as an error: a system error's text with its description in
// lower case, as the server's other errors give it.
NetError failureError(std::exception_ptr failure);

// The HTTP server: a listener, an accept loop on the calling thread and one
// event loop per worker thread, to which accepted sockets go round-robin.
class SiteServer {
 public:
  // `workers` 0 means one per usable CPU. Throws what kept a worker from
  // starting (std::system_error, std::bad_alloc), having ended the others.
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
  // One worker thread and its loop, which takes the sockets handed to it
  // and hears of the failures its tasks could not handle themselves.
  struct Worker final : Handoff, TaskFailureHandler {
    explicit Worker(SiteServer& server);
    // Closes the sockets handed over that no task took. The thread has ended.
    ~Worker();
    void take() override;
    void runTaken() noexcept override;
    void taskFailed(std::exception_ptr failure) noexcept override;
    void serve(std::latch& started);

    SiteServer& server;
    HandoffQueue<AcceptedSocket> accepted;
    std::vector<AcceptedSocket>* taken = nullptr;
    std::thread thread;
    // Last, so that the tasks it ends still find the rest.
    WorkerContext context;
  };
  void dispatch(const AcceptedSocket& accepted);
  void stopWorkers();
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
