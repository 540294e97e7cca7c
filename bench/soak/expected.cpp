// What one request must get back: the record each request carries to the
// answer reader, the reason phrases, the server's own refusals, and the
// multipart body of a set of ranges.

#include "bench/soak/expected.hpp"

namespace soak {

// Fills in the body side of an Expect and builds the exact texts that answers are compared with.
// The first two functions store only a view of the body, so the string behind it must outlive the
// Expect, and expect.head must be set before expectWhole, which derives checkBody from it.
// refusalAnswer takes its phrase from reasonOf, and multipartBody its spans from byteSpan.
void expectWhole(Expect& expect, std::string_view body) {
  expect.contentLength = static_cast<long>(body.size());
  expect.body = body;
  expect.checkBody = !expect.head;
}

void expectListing(Expect& expect, const Fixture& fixture) {
  expect.chunked = true;
  // checkHead takes -1 to mean that any Content-Length is an error.
  expect.contentLength = -1;
  expect.body = fixture.listing;
  expect.checkBody = true;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
  }
  // checkHead counts null as a mismatch, so a newly expected status must be added above first.
  return nullptr;
}

std::string byteSpan(long start, long length) {
  // Both ends are inclusive: start 100 with length 50 gives "100-149". The length must be at least
  // 1.
  return std::to_string(start) + "-" + std::to_string(start + length - 1);
}

std::string refusalAnswer(int status, std::string_view why, std::string_view body) {
  std::string line = std::to_string(status) + " " + reasonOf(status);
  if (!why.empty()) line += ": " + std::string(why);
  // No Content-Length is sent, so the end of the connection ends the body.
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         (body.empty() ? line : std::string(body));
}

std::string multipartBody(const Fixture& fixture, std::string_view boundary, const std::vector<Range>& parts) {
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Range& range = parts[i];
    // The line break before a boundary belongs to the delimiter, not to the preceding part's data.
    body += i == 0 ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: bytes " + byteSpan(range.start, range.length) + "/" +
            std::to_string(fixture.medium.size()) + "\r\nContent-Type: " + fixture.mediumType + "\r\n\r\n";
    body.append(fixture.medium, static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
  }
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace soak
