#pragma once

// Validators and conditional requests: Last-Modified, 304 answers, and the
// If-Match / If-Unmodified-Since / If-None-Match / If-Modified-Since / If-Range
// evaluation in the order HTTP semantics prescribe. Only the first value of
// each request field is used. This server never sets an Etag, but the entity
// tag conditions are still evaluated against the response's "Etag" field.

#include <string_view>

#include "server/static/file_time.hpp"
#include "server/http/incoming_request.hpp"
#include "server/http/response_sink.hpp"

namespace site {

enum class ConditionOutcome { ignored, holds, fails };

// Epoch or zero instant: no Last-Modified, no date preconditions.
bool isUnsetTime(Instant time);

// Sets Last-Modified (IMF-fixdate, whole seconds) unless the time is unset.
void putLastModified(ResponseSink& sink, Instant modTime);
// Answers 304 (no body), dropping the fields that describe a body.
void sendNotModified(ResponseSink& sink);

ConditionOutcome evaluateIfMatch(ResponseSink& sink, const IncomingRequest& request);
ConditionOutcome evaluateIfNoneMatch(ResponseSink& sink, const IncomingRequest& request);
ConditionOutcome evaluateIfUnmodifiedSince(const IncomingRequest& request, Instant modTime);
// Only for GET and HEAD.
ConditionOutcome evaluateIfModifiedSince(const IncomingRequest& request, Instant modTime);
// Only for GET and HEAD; `fails` means the Range field is to be disregarded.
ConditionOutcome evaluateIfRange(ResponseSink& sink, const IncomingRequest& request, Instant modTime);

struct PreconditionVerdict {
  bool answered = false;        // a 304 or 412 answer has been written
  std::string_view rangeValue;  // the Range value to honour; empty for the whole file
};

// Runs the conditional fields in order and answers 304 or 412 when one of
// them decides the request. The range value views into `request`.
PreconditionVerdict evaluatePreconditions(ResponseSink& sink, const IncomingRequest& request, Instant modTime);

}  // namespace site
