// A request head as the connection reads it, then the chunked body decoder
// on the bytes that follow the head.

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "server/http/chunked_decoder.hpp"
#include "server/http/header_map.hpp"
#include "server/http/request_head.hpp"

namespace {

using namespace site;
using site::fuzz::PieceSizes;

bool sameUrl(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.hasUserInfo == b.hasUserInfo &&
         a.userName == b.userName && a.hasPassword == b.hasPassword && a.password == b.password &&
         a.host == b.host && a.noAuthority == b.noAuthority && a.path == b.path && a.rawPath == b.rawPath &&
         a.hasQuery == b.hasQuery && a.rawQuery == b.rawQuery;
}

bool sameFields(const HeaderMap& a, const HeaderMap& b) {
  if (a.fields().size() != b.fields().size()) return false;
  for (std::size_t i = 0; i < a.fields().size(); ++i)
    if (a.fields()[i].name != b.fields()[i].name || a.fields()[i].value != b.fields()[i].value) return false;
  return true;
}

bool sameRequest(const IncomingRequest& a, const IncomingRequest& b) {
  return a.method == b.method && a.target == b.target && sameUrl(a.url, b.url) && a.protoMajor == b.protoMajor &&
         a.protoMinor == b.protoMinor && sameFields(a.header, b.header) && a.host == b.host &&
         a.contentLength == b.contentLength && a.chunked == b.chunked && a.close == b.close;
}

bool sameHead(const ParsedHead& a, const ParsedHead& b) {
  return a.failure == b.failure && a.isPreface == b.isPreface && a.bodyRunsToEndOfStream == b.bodyRunsToEndOfStream &&
         a.framingDisputed == b.framingDisputed;
}

// A request that has held long strings and many fields, to be reused.
void fillWithEarlierRequest(IncomingRequest& request) {
  static const std::string earlier =
      "POST http://user:secret@example.org:8080/a/very/long/path/with%20escapes/and/more?query=1&more=2 HTTP/1.0\r\n"
      "Host: other.example\r\nConnection: close, keep-alive\r\nContent-Length: 12345\r\nX-One: 1\r\n"
      "X-Two: 2\r\nAccept: */*\r\nUser-Agent: a long agent string that fills a buffer\r\nCookie: a=b\r\n\r\n";
  parseRequestHead(earlier, HeadInput::complete, request);
}

void checkParsed(const ParsedHead& head, const IncomingRequest& request) {
  if (head.failure != HeadFailure::none) return;
  FUZZ_CHECK(!request.method.empty() && isToken(request.method));
  FUZZ_CHECK(request.protoMajor == 1 || head.isPreface || request.method == "PRI");
  FUZZ_CHECK(!request.header.has("Host"));
  FUZZ_CHECK(!request.header.has("Transfer-Encoding"));
  FUZZ_CHECK(request.header.count("Content-Length") <= 1);
  FUZZ_CHECK(request.contentLength >= -1);
  if (request.chunked) {
    FUZZ_CHECK(request.contentLength == -1);
    FUZZ_CHECK(!request.header.has("Content-Length"));
    FUZZ_CHECK(request.atLeast(1, 1));
  }
  if (!request.url.host.empty()) FUZZ_CHECK(request.host == request.url.host);
  for (const HeaderMap::Field& field : request.header.fields()) {
    FUZZ_CHECK(isToken(field.name));
    FUZZ_CHECK(canonicalHeaderKey(field.name) == field.name);
    FUZZ_CHECK(field.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  if (head.isPreface) FUZZ_CHECK(request.close);
  // The noted places of the fields the server reads agree with a search.
  FUZZ_CHECK(request.fieldIndex.valid);
  for (std::size_t i = 0; i < requestFieldCount; ++i) {
    const auto field = static_cast<RequestField>(i);
    FUZZ_CHECK(request.field(field) == request.header.get(requestFieldName(field)));
    FUZZ_CHECK(request.fieldLines(field) == request.header.count(requestFieldName(field)));
  }
}

// The whole body at once and the same bytes in pieces, with payload limits,
// must decode alike; every step either finds payload, uses all its input, or
// ends the body.
void checkChunkedDecoder(std::string_view body, std::uint64_t seed) {
  std::string whole;
  ChunkedDecoder once;
  std::size_t usedOnce = 0;
  while (usedOnce < body.size() && !once.done() && !once.failed()) {
    std::string_view input = body.substr(usedOnce);
    ChunkedDecoder::Progress step = once.decode(input, SIZE_MAX);
    FUZZ_CHECK(step.consumed <= input.size());
    FUZZ_CHECK(!step.payload.empty() || step.consumed == input.size() || once.done() || once.failed());
    whole.append(step.payload);
    usedOnce += step.consumed;
  }
  FUZZ_CHECK(!(once.done() && once.failed()));

  std::string pieces;
  ChunkedDecoder decoder;
  PieceSizes sizes(seed);
  std::size_t used = 0;
  std::size_t available = 0;
  while (!decoder.done() && !decoder.failed()) {
    if (used == available) {
      if (available == body.size()) break;
      available = std::min(body.size(), available + sizes.next(64));
    }
    std::string_view input = body.substr(used, available - used);
    std::size_t limit = sizes.next(4096);
    ChunkedDecoder::Progress step = decoder.decode(input, limit);
    FUZZ_CHECK(step.consumed <= input.size());
    FUZZ_CHECK(step.payload.size() <= limit);
    if (!step.payload.empty())
      FUZZ_CHECK(step.payload.data() >= input.data() && step.payload.data() + step.payload.size() <= input.data() + input.size());
    FUZZ_CHECK(!step.payload.empty() || step.consumed == input.size() || decoder.done() || decoder.failed());
    pieces.append(step.payload);
    used += step.consumed;
  }
  FUZZ_CHECK(decoder.done() == once.done());
  FUZZ_CHECK(decoder.failed() == once.failed());
  if (decoder.done()) FUZZ_CHECK(used == usedOnce);
  if (!decoder.failed()) FUZZ_CHECK(pieces == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = site::fuzz::asText(data, size);

  // The search for the head's end resumes over growing input with the same
  // answer as one search over all of it.
  std::size_t scanned = 0;
  const std::size_t headEnd = findHeadEnd(input, scanned);
  FUZZ_CHECK(scanned <= input.size());
  if (headEnd != std::string_view::npos) {
    FUZZ_CHECK(headEnd >= 2 && headEnd <= input.size() && input[headEnd - 1] == '\n');
  }
  PieceSizes sizes(size);
  std::size_t resumedScan = 0;
  std::size_t resumedEnd = std::string_view::npos;
  for (std::size_t length = 0; length < input.size();) {
    length = std::min(input.size(), length + sizes.next(32));
    resumedEnd = findHeadEnd(input.substr(0, length), resumedScan);
    if (resumedEnd != std::string_view::npos) break;
  }
  FUZZ_CHECK(resumedEnd == headEnd);

  const bool complete = headEnd != std::string_view::npos;
  std::string_view head = complete ? input.substr(0, headEnd) : input;
  for (HeadInput kind : {HeadInput::complete, HeadInput::endOfStream, HeadInput::allowanceUsedUp}) {
    if (complete && kind != HeadInput::complete) continue;
    IncomingRequest fresh;
    std::size_t parsedEnd;
    ParsedHead parsed = parseRequestHead(head, kind, fresh, parsedEnd);
    checkParsed(parsed, fresh);
    if (!complete) FUZZ_CHECK(parsed.failure != HeadFailure::none);
    if (kind == HeadInput::allowanceUsedUp) FUZZ_CHECK(parsed.failure != HeadFailure::none);

    // Bytes after the head change nothing: the connection hands over all it
    // has when that ends with an empty line, and the parse ends the head
    // where the search did.
    FUZZ_CHECK(parsedEnd == headEnd);
    if (complete && endsWithEmptyLine(input)) {
      IncomingRequest whole;
      std::size_t wholeEnd;
      ParsedHead fromWhole = parseRequestHead(input, kind, whole, wholeEnd);
      FUZZ_CHECK(sameHead(parsed, fromWhole) && wholeEnd == headEnd);
      if (parsed.failure == HeadFailure::none) FUZZ_CHECK(sameRequest(fresh, whole));
    }
    // A request reused from an earlier head reads the same as a fresh one.
    IncomingRequest reused;
    fillWithEarlierRequest(reused);
    ParsedHead again = parseRequestHead(head, kind, reused);
    FUZZ_CHECK(sameHead(parsed, again));
    if (parsed.failure == HeadFailure::none) {
      FUZZ_CHECK(sameRequest(fresh, reused));
      // And what this head leaves behind does not reach the next one.
      IncomingRequest expected;
      fillWithEarlierRequest(expected);
      fillWithEarlierRequest(fresh);
      FUZZ_CHECK(sameRequest(fresh, expected));
    }
    // The answer of a failed head is a whole response that closes.
    std::string_view answer = headFailureAnswer(parsed.failure);
    if (parsed.failure == HeadFailure::none || parsed.failure == HeadFailure::endOfStream) {
      FUZZ_CHECK(answer.empty());
    } else {
      FUZZ_CHECK(answer.starts_with("HTTP/1.1 ") && answer.find("\r\nConnection: close\r\n") != std::string_view::npos);
    }
  }

  checkChunkedDecoder(complete ? input.substr(headEnd) : input, size);
  return 0;
}
