#pragma once

// Requests of a thread that have ended, kept with their strings and field
// storage so that the next request's parse allocates nothing. Only requests
// being served hold one; an idle connection holds none.

#include <memory>
#include <vector>

#include "server/http/incoming_request.hpp"

namespace site {

// Takes a request of the thread's free list for one request's life and
// gives it back at the end, unless the list is full or the request grew
// too large to keep.
class PooledRequest {
 public:
  PooledRequest() : request_(take()) {}
  PooledRequest(const PooledRequest&) = delete;
  PooledRequest& operator=(const PooledRequest&) = delete;
  ~PooledRequest();

  IncomingRequest& get() { return *request_; }

 private:
  // Taking is inline, so that it costs the serving coroutine no call;
  // giving back, which weighs the request first, is not.
  static std::vector<std::unique_ptr<IncomingRequest>>& freeRequests() {
    thread_local std::vector<std::unique_ptr<IncomingRequest>> list;
    return list;
  }
  static std::unique_ptr<IncomingRequest> take() {
    std::vector<std::unique_ptr<IncomingRequest>>& list = freeRequests();
    if (list.empty()) return std::make_unique<IncomingRequest>();
    std::unique_ptr<IncomingRequest> request = std::move(list.back());
    list.pop_back();
    return request;
  }

  std::unique_ptr<IncomingRequest> request_;
};

}  // namespace site
