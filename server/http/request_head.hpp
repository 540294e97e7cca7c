#pragma once

#include <cstddef>
#include <string_view>

#include "server/http/incoming_request.hpp"

namespace site {

// What one request head, request line included, may take from the socket.
inline constexpr std::size_t headAllowance = 1048576 + 4096;

enum class HeadFailure : unsigned char {
  none,
  endOfStream,                // nothing to answer: close silently
  malformed,                  // 400 Bad Request
  tooLarge,                   // 431, then half-close
  unsupportedTransferCoding,  // 501
  unsupportedVersion,         // 505
  missingHost,                // 400 with reason
  malformedHost,              // 400 with reason
  invalidHeaderName,          // 400 with reason
};

// After a POST, carriage returns and line feeds among the first four bytes
// are dropped: how many leading bytes of `bytes` to drop.
std::size_t leadingNewlinesAfterPost(std::string_view bytes);

// Resumable search for the end of a head: the first empty line ("\n\n" or
// "\n\r\n") after the request line. Returns the index just past it, or npos;
// `scanned` remembers how far it looked. Start each head with `scanned` at 0
// and call again with the same bytes plus what arrived since.
std::size_t findHeadEnd(std::string_view bytes, std::size_t& scanned);

enum class HeadInput : unsigned char {
  complete,         // `bytes` is a whole head, through its empty line
  endOfStream,      // the peer ended the stream before the head was complete
  allowanceUsedUp,  // headAllowance bytes were read without a complete head
};

struct ParsedHead {
  HeadFailure failure = HeadFailure::none;
  bool isPreface = false;  // "PRI * HTTP/2.0" without fields: close after the answer
  // An empty "Content-Length" on a request with close intent: the body is
  // whatever comes until the peer ends the stream (otherwise it is empty).
  bool bodyRunsToEndOfStream = false;
  // Transfer-Encoding on HTTP/1.0, or chunked coding next to Content-Length:
  // a proxy in front may have framed the body the other way, so whatever
  // follows it cannot be trusted to be a request. Close after the answer.
  bool framingDisputed = false;
};

// Whether `bytes` end with an empty line, and so hold a whole head: its
// end is then found by the parse, and need not be searched for first.
constexpr bool endsWithEmptyLine(std::string_view bytes) {
  return bytes.ends_with("\n\n") || bytes.ends_with("\n\r\n");
}

// Checks and splits a head into `request`, which is reset first except for
// `remoteAddr` (the connection's, not the head's). `bytes` hold the head and
// may hold what follows it: the parse stops at the first empty line, and
// `headEnd` says where the head ends, just past that line, as findHeadEnd
// would (for a failed head too; npos when there is none). Strings of an
// earlier request are reused where they fit. On a failure `request` is
// unusable.
ParsedHead parseRequestHead(std::string_view bytes, HeadInput input, IncomingRequest& request,
                            std::size_t& headEnd);
// The same, where the end is of no interest.
ParsedHead parseRequestHead(std::string_view bytes, HeadInput input, IncomingRequest& request);

// The exact bytes the server writes for a failed head; empty when nothing is
// written.
std::string_view headFailureAnswer(HeadFailure failure);

}  // namespace site
