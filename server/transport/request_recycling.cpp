#include "server/transport/request_recycling.hpp"

#include <cstddef>

namespace site {
namespace {

constexpr std::size_t maxFreeRequests = 16;
// A request that grew past this (a very large head) is not kept.
constexpr std::size_t maxKeptRequestBytes = 8192;

std::size_t retainedBytes(const IncomingRequest& request) {
  const UrlParts& url = request.url;
  std::size_t total = request.method.capacity() + request.target.capacity() + request.host.capacity() +
                      request.remoteAddr.capacity() + url.scheme.capacity() + url.opaque.capacity() +
                      url.userName.capacity() + url.password.capacity() + url.host.capacity() +
                      url.path.capacity() + url.rawPath.capacity() + url.rawQuery.capacity() +
                      request.header.retainedBytes();
  return total;
}

}  // namespace

PooledRequest::~PooledRequest() {
  std::vector<std::unique_ptr<IncomingRequest>>& list = freeRequests();
  if (list.size() < maxFreeRequests && retainedBytes(*request_) <= maxKeptRequestBytes) {
    if (list.capacity() == 0) list.reserve(maxFreeRequests);
    list.push_back(std::move(request_));
  }
}

}  // namespace site
