#include "server/static/preconditions.hpp"

#include <chrono>
#include <cstdint>

#include "server/static/entity_tag.hpp"
#include "server/http/ascii.hpp"
#include "server/http/http_date.hpp"

namespace site {
namespace {

bool isGetOrHead(const IncomingRequest& request) { return request.method == "GET" || request.method == "HEAD"; }

// HTTP dates carry whole seconds, so a file changed at 10:00:00.7 has to compare equal to the
// 10:00:00 sent for it. Rounding down also holds for times before the epoch, where a plain cast
// would round up.
std::chrono::sys_seconds wholeSeconds(Instant time) { return std::chrono::floor<std::chrono::seconds>(time); }

// Walks a comma-separated list of entity tags (or "*") and reports what the
// list says about the response's tag. `matches` decides strong or weak
// comparison; the outcomes differ between If-Match and If-None-Match.
template <typename Matches>
ConditionOutcome walkTagList(std::string_view list, std::string_view responseTag, Matches matches,
                             ConditionOutcome onMatch, ConditionOutcome onNoMatch) {
  // For the list "a", "b" and the response tag "b", the first pass scans "a" without a match, the
  // second drops the comma and the third matches. Text that is no tag ends the walk as no match,
  // even if valid tags follow it. A "*" matches even when the response has no tag.
  for (;;) {
    list = trimBlanksAndLineEnds(list);
    if (list.empty()) return onNoMatch;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onMatch;
    auto scan = scanEntityTag(list);
    if (!scan) return onNoMatch;
    if (matches(scan->tag, responseTag)) return onMatch;
    list = scan->rest;
  }
}

constexpr PreconditionVerdict answeredVerdict{.answered = true, .rangeValue = {}};

}  // namespace

bool isUnsetTime(Instant time) { return time == zeroInstant || time == Instant{}; }

void putLastModified(ResponseSink& sink, Instant modTime) {
  if (isUnsetTime(modTime)) return;
  // Files of a site share few modification seconds: each worker keeps the
  // text of the last one it wrote, and where that second starts, so that a
  // time of the same second needs no division.
  struct LastDate {
    std::int64_t from = 0;  // nanoseconds
    bool made = false;
    char text[httpDateLength] = {};
  };
  thread_local LastDate last;
  const std::int64_t at = modTime.time_since_epoch().count();
  // Unsigned, so that times centuries apart cannot overflow.
  const std::uint64_t intoSecond = static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(last.from);
  if (!last.made || at < last.from || intoSecond >= 1'000'000'000u) {
    const std::chrono::sys_seconds second = wholeSeconds(modTime);
    formatHttpDate(second, last.text);
    last.from = std::chrono::duration_cast<std::chrono::nanoseconds>(second.time_since_epoch()).count();
    last.made = true;
  }
  sink.header().setClean("Last-Modified", CleanFieldValue::formatted(std::string_view(last.text, sizeof last.text)));
}

void sendNotModified(ResponseSink& sink) {
  HeaderMap& header = sink.header();
  header.remove("Content-Type");
  header.remove("Content-Length");
  header.remove("Content-Encoding");
  // With an entity tag the 304 validates by the tag alone.
  if (!header.get("Etag").empty()) header.remove("Last-Modified");
  // The status is written last, so the fields removed above cannot go out with it.
  sink.writeStatus(304);
}

ConditionOutcome evaluateIfMatch(ResponseSink& sink, const IncomingRequest& request) {
  std::string_view value = request.field(RequestField::ifMatch);
  if (value.empty()) return ConditionOutcome::ignored;
  return walkTagList(value, sink.header().get("Etag"), matchesStrongly, ConditionOutcome::holds,
                     ConditionOutcome::fails);
}

ConditionOutcome evaluateIfNoneMatch(ResponseSink& sink, const IncomingRequest& request) {
  std::string_view value = request.field(RequestField::ifNoneMatch);
  if (value.empty()) return ConditionOutcome::ignored;
  return walkTagList(value, sink.header().get("Etag"), matchesWeakly, ConditionOutcome::fails,
                     ConditionOutcome::holds);
}

ConditionOutcome evaluateIfUnmodifiedSince(const IncomingRequest& request, Instant modTime) {
  std::string_view value = request.field(RequestField::ifUnmodifiedSince);
  if (value.empty() || isUnsetTime(modTime)) return ConditionOutcome::ignored;
  auto date = parseHttpDate(value);
  if (!date) return ConditionOutcome::ignored;
  return wholeSeconds(modTime) <= *date ? ConditionOutcome::holds : ConditionOutcome::fails;
}

ConditionOutcome evaluateIfModifiedSince(const IncomingRequest& request, Instant modTime) {
  if (!isGetOrHead(request)) return ConditionOutcome::ignored;
  std::string_view value = request.field(RequestField::ifModifiedSince);
  if (value.empty() || isUnsetTime(modTime)) return ConditionOutcome::ignored;
  auto date = parseHttpDate(value);
  if (!date) return ConditionOutcome::ignored;
  return wholeSeconds(modTime) <= *date ? ConditionOutcome::fails : ConditionOutcome::holds;
}

ConditionOutcome evaluateIfRange(ResponseSink& sink, const IncomingRequest& request, Instant modTime) {
  if (!isGetOrHead(request)) return ConditionOutcome::ignored;
  std::string_view value = request.field(RequestField::ifRange);
  if (value.empty()) return ConditionOutcome::ignored;
  if (auto scan = scanEntityTag(value))
    return matchesStrongly(scan->tag, sink.header().get("Etag")) ? ConditionOutcome::holds
                                                                 : ConditionOutcome::fails;
  // Only a real time can match a date; the epoch is a real time here.
  if (modTime == zeroInstant) return ConditionOutcome::fails;
  auto date = parseHttpDate(value);
  if (!date) return ConditionOutcome::fails;
  return wholeSeconds(modTime) == *date ? ConditionOutcome::holds : ConditionOutcome::fails;
}

PreconditionVerdict evaluatePreconditions(ResponseSink& sink, const IncomingRequest& request, Instant modTime) {
  // Most requests carry none of the fields read below: without an "If-"
  // field every condition is ignored and the first Range value stands.
  if (request.fieldIndex.valid) {
    auto lines = [&](RequestField field) { return request.fieldLines(field); };
    if ((lines(RequestField::ifMatch) | lines(RequestField::ifNoneMatch) | lines(RequestField::ifModifiedSince) |
         lines(RequestField::ifUnmodifiedSince) | lines(RequestField::ifRange)) == 0)
      return {.answered = false, .rangeValue = request.field(RequestField::range)};
  }

  ConditionOutcome first = evaluateIfMatch(sink, request);
  if (first == ConditionOutcome::ignored) first = evaluateIfUnmodifiedSince(request, modTime);
  if (first == ConditionOutcome::fails) {
    sink.writeStatus(412);
    return answeredVerdict;
  }

  switch (evaluateIfNoneMatch(sink, request)) {
    case ConditionOutcome::fails:
      if (isGetOrHead(request))
        sendNotModified(sink);
      else
        sink.writeStatus(412);
      return answeredVerdict;
    case ConditionOutcome::ignored:
      if (evaluateIfModifiedSince(request, modTime) == ConditionOutcome::fails) {
        sendNotModified(sink);
        return answeredVerdict;
      }
      break;
    case ConditionOutcome::holds:
      break;
  }

  std::string_view range = request.field(RequestField::range);
  if (!range.empty() && evaluateIfRange(sink, request, modTime) == ConditionOutcome::fails) range = {};
  return {.answered = false, .rangeValue = range};
}

}  // namespace site
