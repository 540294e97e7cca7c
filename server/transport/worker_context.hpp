#pragma once

// One worker and everything its connections keep to go fast, in one place:
// the event loop (which owns the spare coroutine frames and buffers, see
// SparePools), the records of ended requests, the field storage of ended
// responses and the current date's text. When bytes leave is decided by
// sendPolicy (send_policy.hpp). Every list of spares keeps to spareLimit.
// Only the worker's own thread uses it, so nothing here takes a lock.

#include <chrono>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "server/http/header_map.hpp"
#include "server/http/incoming_request.hpp"
#include "server/runtime/event_loop.hpp"
#include "server/runtime/held_heads.hpp"

namespace site {

class WorkerContext {
 public:
  WorkerContext() = default;
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

  EventLoop& loop() { return loop_; }
  // The connections waiting for the rest of a head, for a server near its
  // memory limit to close the newest of.
  HeldHeads& heldHeads() { return heldHeads_; }

  // A request record, with the strings and field storage of an ended one
  // when there is one, so that the next parse allocates nothing.
  std::unique_ptr<IncomingRequest> takeRequest();
  // Keeps the record unless the list is full or it grew past the usual size.
  void keepRequest(std::unique_ptr<IncomingRequest> request);

  // Field storage for one response, with the strings of an ended one.
  HeaderMap takeFields();
  void keepFields(HeaderMap fields);

  // The current time as an HTTP date (29 bytes), formatted at most once a
  // second. The view stays valid until the next call.
  std::string_view currentDate();

 private:
  // Before the loop, whose end destroys the connections listed in it.
  HeldHeads heldHeads_;
  EventLoop loop_;
  std::vector<std::unique_ptr<IncomingRequest>> requests_;
  std::vector<HeaderMap> fields_;
  std::chrono::sys_seconds dateSecond_ = std::chrono::sys_seconds::min();
  char dateText_[29];
};

// A request record for one request's life, given back to the worker at the
// end. Only requests being served hold one; an idle connection holds none.
class PooledRequest {
 public:
  explicit PooledRequest(WorkerContext& worker) : worker_(worker), request_(worker.takeRequest()) {}
  PooledRequest(const PooledRequest&) = delete;
  PooledRequest& operator=(const PooledRequest&) = delete;
  ~PooledRequest() {
    // Keeping the record is a saving only: without memory for it, it goes.
    try {
      worker_.keepRequest(std::move(request_));
    } catch (const std::bad_alloc&) {
    }
  }

  IncomingRequest& get() { return *request_; }

 private:
  WorkerContext& worker_;
  std::unique_ptr<IncomingRequest> request_;
};

}  // namespace site
