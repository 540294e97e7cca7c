#pragma once

// The plan of a response head, as one function of what it depends on: the
// request, the handler's fields, the status and what is known of the body.
// HttpResponse keeps the state and the order of events; everything it
// decides about a head's lines and framing is decided here.

#include <cstdint>
#include <string_view>

#include "server/http/header_map.hpp"
#include "server/http/incoming_request.hpp"
#include "server/http/response_head.hpp"
#include "server/transport/connection_fate.hpp"

namespace site {

// 1xx, 204 and 304 answers carry no body.
constexpr bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// The handler's fields the framing reads, the first of each name, found in
// one pass over the map.
struct KnownFields {
  const HeaderMap::Field* date = nullptr;
  const HeaderMap::Field* connection = nullptr;
  const HeaderMap::Field* contentType = nullptr;
  const HeaderMap::Field* contentLength = nullptr;
  const HeaderMap::Field* contentEncoding = nullptr;
  const HeaderMap::Field* transferEncoding = nullptr;
};
KnownFields findKnownFields(const HeaderMap& header);

// What a head is planned from.
struct HeadFacts {
  const IncomingRequest& request;
  const KnownFields& known;
  bool headRequest;
  int status;
  // The handler's declared length, or -1.
  std::int64_t declaredLength;
  // The handler has returned, so `leaving` is its whole body.
  bool handlerDone;
  // The first body bytes, which go out with the head.
  std::string_view leaving;
  // The client holds back a body for a "100 Continue" it was not sent.
  bool continuePending;
  // The worker's "Date" text (29 bytes).
  std::string_view date;
};

struct HeadPlan {
  // The lines the head writer adds and the handler's fields it leaves out.
  ResponseHeadPlan lines;
  BodyDelimiting delimiting = BodyDelimiting::none;
  // The declared length, or the automatic one of a handler that returned.
  std::int64_t declaredLength = -1;
  // What the head learns against reuse of the connection.
  CloseReasons reasons;
  // The handler's "Connection" carries the "close" token.
  bool handlerSaysClose = false;
};

// Fills `plan`, which starts as a default HeadPlan (filled in place, since
// the lines are a hundred bytes that a returned value would copy).
void planHead(const HeadFacts& facts, HeadPlan& plan);

// The "Connection" line once the connection is known to close. `bodyGivenUp`:
// the drop for this head gave the request body up.
void planClosingConnection(HeadPlan& plan, bool bodyGivenUp, bool http11);

}  // namespace site
