// The requests the clients send, each with what it must get back: the weighted
// mix of ordinary ones, the ones the server refuses by itself, and a GET of the
// large file that the client leaves part way.

#include "bench/soak/requests.hpp"

#include <algorithm>
#include <string_view>

namespace soak {
namespace {

struct Refusal {
  int weight;  // out of 10
  const char* kind;
  std::string_view request;  // empty: a head far too large, made by oversizedHead
  int status;
  std::string_view why = {};   // after the reason in the status line
  std::string_view body = {};  // the server's own words; empty: the status line
};

constexpr Refusal refusals[] = {
    {2, "400 malformed request line", "GET /small.txt\r\nHost: soak\r\n\r\n", 400},
    {1, "400 malformed field", "GET /small.txt HTTP/1.1\r\nHost: soak\r\nNo colon here\r\n\r\n", 400},
    {1, "400 missing Host", "GET /small.txt HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
    {1, "400 conflicting lengths",
     "POST /small.txt HTTP/1.1\r\nHost: soak\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
    {2, "501 transfer coding", "POST /small.txt HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     501, {}, "Unsupported transfer encoding"},
    {1, "505 version", "GET /small.txt HTTP/2.0\r\nHost: soak\r\n\r\n", 505, "unsupported protocol version"},
    {2, "431 head too large", {}, 431},
};

// Well past the allowance, so the answer does not depend on exactly where the
// server draws the line.
std::string oversizedHead(Random& random) {
  std::string request = "GET /small.txt HTTP/1.1\r\nHost: soak\r\n";
  if (random.chance(50)) {
    request += "X-Pad: " + std::string(1100000, 'p') + "\r\n";
  } else {
    for (int i = 0; i < 66000; ++i) request += "X-F: 0123456789\r\n";
  }
  return request + "\r\n";
}

}  // namespace

Request ordinary(Random& random, const Fixture& fixture, bool close) {
  std::string fields = "Host: soak\r\n";
  if (close) fields += "Connection: close\r\n";
  Expect expect;
  expect.closes = close;
  auto get = [&](const char* method, const std::string& target, std::string extra = "") {
    return std::string(method) + " " + target + " HTTP/1.1\r\n" + fields + extra + "\r\n";
  };
  // Weights out of 100; a listing costs the server far more than the rest.
  static constexpr int weights[] = {30, 8, 8, 10, 8, 2, 1, 9, 5, 5, 14};
  std::size_t which = random.weighted(weights);
  // With the close intent the server answers a POST without reading its
  // body, and closing over those unread bytes resets the connection, which
  // may destroy the answer before it is read: a race, not a fault to count.
  if (which == 9 && close) which = 0;
  switch (which) {
    case 0:
      expect.kind = "GET small file";
      expectWhole(expect, fixture.small);
      return {get("GET", "/small.txt"), expect};
    case 1:
      expect.kind = "GET / (index page)";
      expectWhole(expect, fixture.index);
      return {get("GET", "/"), expect};
    case 2:
      expect.kind = "HEAD file";
      expect.head = true;
      if (random.chance(50)) {
        expectWhole(expect, fixture.small);
        return {get("HEAD", "/small.txt"), expect};
      }
      expectWhole(expect, fixture.medium);
      return {get("HEAD", "/medium.bin"), expect};
    case 3: {
      expect.kind = "single range";
      long size = static_cast<long>(fixture.medium.size());
      long start = random.pick(0, size - 1);
      long length = std::min<long>(random.pick(1, 8192), size - start);
      std::string spec = byteSpan(start, length);
      if (random.chance(20)) {  // a suffix range
        length = random.pick(1, 4096);
        start = size - length;
        spec = "-" + std::to_string(length);
      }
      expect.status = 206;
      expect.head = random.chance(15);
      if (expect.head) expect.kind = "HEAD single range";
      expectWhole(expect, std::string_view(fixture.medium).substr(static_cast<std::size_t>(start),
                                                                  static_cast<std::size_t>(length)));
      expect.contentRange = "bytes " + byteSpan(start, length) + "/" + std::to_string(size);
      return {get(expect.head ? "HEAD" : "GET", "/medium.bin", "Range: bytes=" + spec + "\r\n"), expect};
    }
    case 4: {
      expect.kind = "multipart ranges";
      expect.status = 206;
      int count = static_cast<int>(random.pick(2, 5));
      std::string spec;
      long at = 0;
      long slice = static_cast<long>(fixture.medium.size()) / count;
      for (int i = 0; i < count; ++i) {  // ascending, disjoint, so they never add up past the size
        long start = at + random.pick(0, slice / 2);
        long length = random.pick(1, slice / 2);
        expect.parts.push_back({start, length});
        if (i) spec += ',';
        spec += byteSpan(start, length);
        at += slice;
      }
      return {get("GET", "/medium.bin", "Range: bytes=" + spec + "\r\n"), expect};
    }
    case 5:
      expect.kind = "listing";
      expectListing(expect, fixture);
      expect.contentType = "text/html; charset=utf-8";
      return {get("GET", "/many/"), expect};
    case 6:
      expect.kind = "HEAD listing";
      expect.head = true;
      expect.contentLength = -1;
      expect.contentType = "text/html; charset=utf-8";
      return {get("HEAD", "/many/"), expect};
    case 7: {
      expect.kind = "404";
      expect.status = 404;
      expect.head = random.chance(20);
      if (expect.head) expect.kind = "HEAD 404";
      static constexpr std::string_view message = "404 page not found\n";
      expectWhole(expect, message);
      expect.contentType = "text/plain; charset=utf-8";
      std::string target = random.chance(50) ? "/missing-" + std::to_string(random.pick(0, 1 << 20)) + ".txt"
                                             : "/small.txt/below-a-file";
      return {get(expect.head ? "HEAD" : "GET", target), expect};
    }
    case 8:
      expect.kind = "301 redirect";
      expect.status = 301;
      expect.contentLength = 0;
      if (random.chance(50)) {
        expect.location = "many/";
        return {get("GET", "/many"), expect};
      }
      expect.location = "./";
      return {get("GET", "/index.html"), expect};
    case 9: {
      // A body the handler never reads: dropped before the answer, the
      // connection carries on.
      expect.kind = "POST with a body";
      std::string body(static_cast<std::size_t>(random.pick(1, 3000)), 'b');
      expectWhole(expect, fixture.small);
      return {get("POST", "/small.txt", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body, expect};
    }
    default: {
      expect.kind = "HTTP/1.0 keep-alive";
      expect.http10 = true;
      expectWhole(expect, fixture.small);
      std::string request = "GET /small.txt HTTP/1.0\r\n";
      if (!close) request += "Connection: keep-alive\r\n";
      return {request + "\r\n", expect};
    }
  }
}

Request refused(Random& random) {
  int weights[std::size(refusals)];
  for (std::size_t i = 0; i < std::size(refusals); ++i) weights[i] = refusals[i].weight;
  const Refusal& refusal = refusals[random.weighted(weights)];
  Request request;
  request.expect.kind = refusal.kind;
  request.expect.closes = true;
  request.expect.raw = refusalAnswer(refusal.status, refusal.why, refusal.body);
  request.bytes = refusal.request.empty() ? oversizedHead(random) : std::string(refusal.request);
  return request;
}

Request largeFileRequest(const char* kind, const Fixture& fixture, long limit, bool close) {
  Request request;
  request.expect.kind = kind;
  request.expect.closes = close;
  request.expect.contentLength = static_cast<long>(fixture.large.size());
  request.expect.streamLimit = limit;
  request.bytes = std::string("GET /large.bin HTTP/1.1\r\nHost: soak\r\n") + (close ? "Connection: close\r\n" : "") +
                  "\r\n";
  return request;
}

}  // namespace soak
