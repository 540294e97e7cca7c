#pragma once

// The bytes of a response head: the status line, the handler's fields in
// byte order of their names, then the fields the framing adds. Names that
// are not tokens are left out; values lose surrounding blanks and have line
// breaks replaced. The head collects in the connection's write buffer.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/transport/header_map.hpp"

namespace site {

class ClientConnection;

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

// Appends the head to the connection's write buffer; a head larger than the
// buffer spills the rest into `spill`, to be written right after.
void writeResponseHead(ClientConnection& connection, std::string& spill, bool http11, int status,
                       const HeaderMap& header, const ResponseHeadPlan& plan);

}  // namespace site
