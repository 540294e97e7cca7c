/*
 * Lends request records and response field storage to a worker's connections and takes them back,
 * so that later requests reuse earlier allocations; it also caches the date text. Both lists work
 * as stacks: taking pops the newest spare or makes a new object, and keeping pushes it back unless
 * the list is full or the object grew too large, in which case it is destroyed.
 */
#include "server/transport/worker_context.hpp"

#include <cstddef>

#include "server/http/http_date.hpp"
#include "server/runtime/spare_limit.hpp"

namespace site {
namespace {

// A request that grew past this (a very large head) is not kept.
constexpr std::size_t maxKeptRequestBytes = 8192;
// Nor is a response's field storage past this many fields.
constexpr std::size_t maxKeptFields = 32;

std::size_t retainedBytes(const IncomingRequest& request) {
  // Capacities count rather than lengths, because a short string can still hold a large buffer.
  const UrlParts& url = request.url;
  // The peer's text, when made at all, is short.
  return request.method.capacity() + request.target.capacity() + request.host.capacity() + url.scheme.capacity() + url.opaque.capacity() + url.userName.capacity() +
         url.password.capacity() + url.host.capacity() + url.path.capacity() + url.rawPath.capacity() +
         url.rawQuery.capacity() + request.header.retainedBytes();
}

}  // namespace

std::unique_ptr<IncomingRequest> WorkerContext::takeRequest() {
  if (requests_.empty()) return std::make_unique<IncomingRequest>();
  // The record is not reset here: it still carries what it held when kept.
  std::unique_ptr<IncomingRequest> request = std::move(requests_.back());
  requests_.pop_back();
  return request;
}

void WorkerContext::keepRequest(std::unique_ptr<IncomingRequest> request) {
  if (requests_.size() >= spareLimit || retainedBytes(*request) > maxKeptRequestBytes) return;
  // Room for the whole list is made at the first keep, so later pushes do not reallocate.
  if (requests_.capacity() == 0) requests_.reserve(spareLimit);
  requests_.push_back(std::move(request));
}

HeaderMap WorkerContext::takeFields() {
  if (fields_.empty()) return HeaderMap();
  HeaderMap fields = std::move(fields_.back());
  fields_.pop_back();
  fields.clear();
  return fields;
}

void WorkerContext::keepFields(HeaderMap fields) {
  if (fields_.size() >= spareLimit || fields.storedFields() > maxKeptFields) return;
  if (fields_.capacity() == 0) fields_.reserve(spareLimit);
  fields_.push_back(std::move(fields));
}

std::string_view WorkerContext::currentDate() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Inequality also reformats when the clock is set back.
  if (now != dateSecond_) {
    formatHttpDate(now, dateText_);
    dateSecond_ = now;
  }
  return std::string_view(dateText_, sizeof dateText_);
}

}  // namespace site
