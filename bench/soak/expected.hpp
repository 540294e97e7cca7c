#pragma once

// What one request must get back: the record each request carries to the
// answer reader, the reason phrases, the server's own refusals, and the
// multipart body of a set of ranges.

#include <string>
#include <string_view>
#include <vector>

#include "bench/soak/fixture.hpp"

namespace soak {

struct Range {
  long start, length;
};

struct Expect {
  const char* kind = "";
  bool head = false;      // HEAD: the head alone
  bool http10 = false;    // HTTP/1.0 status line
  bool closes = false;    // the server ends the connection after this answer
  int status = 200;
  long contentLength = -2;  // -2 unchecked, -1 must be absent
  bool chunked = false;
  std::string_view body;  // compared when checkBody
  bool checkBody = false;
  std::string contentRange, location, contentType;
  std::vector<Range> parts;  // multipart ranges of the medium file
  std::string raw;           // exact bytes of a server's own answer, then the end
  long streamLimit = -1;     // read this much of the large file's body, then vanish
  long offset = 0;           // where the request begins in the connection's byte stream
};

// The whole of `body` with its length, compared unless the request is HEAD.
void expectWhole(Expect& expect, std::string_view body);

// The listing page of the 1000-entry directory, chunked.
void expectListing(Expect& expect, const Fixture& fixture);

// Null for a status the server never sends.
const char* reasonOf(int status);

// "start-end" of `length` bytes from `start`, as in Range and Content-Range.
std::string byteSpan(long start, long length);

// The server's answer to a request it refuses by itself: plain text, then the
// end of the connection. Its status line carries `why` after the reason where
// there is one; its body repeats the status line, unless `body` is given.
std::string refusalAnswer(int status, std::string_view why = {}, std::string_view body = {});

std::string multipartBody(const Fixture& fixture, std::string_view boundary, const std::vector<Range>& parts);

}  // namespace soak
