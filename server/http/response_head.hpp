#pragma once

// The bytes of a response head: the status line, the handler's fields in
// byte order of their names, then the fields the framing adds. Names that
// are not tokens are left out; values lose surrounding blanks and have line
// breaks replaced. The head collects in the room a write buffer has left.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/header_map.hpp"

namespace site {

// What the framing decided for the head: the fields it adds and the
// handler's fields it leaves out.
struct ResponseHeadPlan {
  std::string_view contentType;
  std::string_view connection;
  char date[29];
  char contentLength[20];
  std::uint8_t contentLengthSize = 0;
  bool hasDate = false;
  bool addChunked = false;
  bool skipContentLength = false;
  bool skipTransferEncoding = false;
  bool skipContentType = false;
  bool skipConnection = false;
};

// The free end of a write buffer: `room` bytes at `data`, of which the head
// writer counts what it uses in `used`.
struct HeadRoom {
  char* data;
  std::size_t room;
  std::size_t used = 0;
};

// Puts the head into `out`; a head larger than the room spills the rest into
// `spill`, to be written right after.
void writeResponseHead(HeadRoom& out, std::string& spill, bool http11, int status, const HeaderMap& header,
                       const ResponseHeadPlan& plan);

}  // namespace site
