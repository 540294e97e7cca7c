#include "server/transport/head_plan.hpp"

#include <charconv>
#include <cstring>

#include "server/http/field_tokens.hpp"
#include "server/http/sniff_content_type.hpp"

namespace site {
namespace {

std::string_view valueOf(const HeaderMap::Field* field) {
  return field == nullptr ? std::string_view() : std::string_view(field->value);
}

// A handler that has returned wrote all of its body, so a body it left
// without a length gets the length of what it wrote. A HEAD answer with
// nothing written says nothing of a length it cannot know.
bool takesAutomaticLength(const HeadFacts& facts) {
  return facts.handlerDone && facts.known.transferEncoding == nullptr && bodyAllowedForStatus(facts.status) &&
         facts.known.contentLength == nullptr && (!facts.headRequest || !facts.leaving.empty());
}

// The type is sniffed from the first bytes only where the handler left it
// open and the bytes are what the client will see.
bool sniffsType(const HeadFacts& facts) {
  return bodyAllowedForStatus(facts.status) && facts.known.contentType == nullptr &&
         valueOf(facts.known.contentEncoding).empty() && facts.known.transferEncoding == nullptr &&
         !facts.leaving.empty();
}

}  // namespace

KnownFields findKnownFields(const HeaderMap& header) {
  KnownFields known;
  for (const HeaderMap::Field& field : header.fields()) {
    const std::string_view name = field.name;
    const HeaderMap::Field** slot = nullptr;
    switch (name.size()) {
      case 4: if (name == "Date") slot = &known.date; break;
      case 10: if (name == "Connection") slot = &known.connection; break;
      case 12: if (name == "Content-Type") slot = &known.contentType; break;
      case 14: if (name == "Content-Length") slot = &known.contentLength; break;
      case 16: if (name == "Content-Encoding") slot = &known.contentEncoding; break;
      case 17: if (name == "Transfer-Encoding") slot = &known.transferEncoding; break;
      default: break;
    }
    if (slot != nullptr && *slot == nullptr) *slot = &field;
  }
  return known;
}

void planHead(const HeadFacts& facts, HeadPlan& plan) {
  ResponseHeadPlan& lines = plan.lines;
  const IncomingRequest& request = facts.request;
  const bool http11 = request.atLeast(1, 1);

  plan.declaredLength = facts.declaredLength;
  if (takesAutomaticLength(facts)) {
    plan.declaredLength = static_cast<std::int64_t>(facts.leaving.size());
    auto [end, ignored] =
        std::to_chars(lines.contentLength, lines.contentLength + sizeof lines.contentLength, facts.leaving.size());
    lines.contentLengthSize = static_cast<std::uint8_t>(end - lines.contentLength);
  }
  plan.delimiting =
      bodyDelimiting(facts.headRequest, bodyAllowedForStatus(facts.status), plan.declaredLength != -1, http11);

  plan.handlerSaysClose = hasToken(valueOf(facts.known.connection), "close");
  if (keepsHttp10Alive(request, plan.delimiting)) {
    if (facts.known.connection == nullptr) lines.connection = "keep-alive";
  } else if (!http11 || request.close) {
    plan.reasons.add(CloseReason::requestCloses);
  }
  if (valueOf(facts.known.connection) == "close") plan.reasons.add(CloseReason::answerSaysClose);
  if (facts.continuePending) plan.reasons.add(CloseReason::continueNotSent);

  if (sniffsType(facts)) lines.contentType = sniffContentType(facts.leaving);
  if (!bodyAllowedForStatus(facts.status)) {
    lines.skipContentLength = true;
    if (facts.status == 304) lines.skipContentType = true;
  }
  if (facts.known.date == nullptr) {
    std::memcpy(lines.date, facts.date.data(), sizeof lines.date);
    lines.hasDate = true;
  }

  // The handler's own Transfer-Encoding never reaches the wire: the coding
  // is this layer's decision.
  lines.skipTransferEncoding = true;
  if (plan.delimiting == BodyDelimiting::chunked) {
    lines.addChunked = true;
    lines.skipContentLength = true;
  } else if (plan.delimiting == BodyDelimiting::close) {
    plan.reasons.add(CloseReason::bodyEndsWithClose);
  }
}

void planClosingConnection(HeadPlan& plan, bool bodyGivenUp, bool http11) {
  const ConnectionLine line = connectionLine(true, bodyGivenUp, plan.handlerSaysClose, http11, plan.lines.connection);
  plan.lines.skipConnection = line.skipHandlers;
  plan.lines.connection = line.added;
}

}  // namespace site
