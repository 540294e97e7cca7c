// Entity tags, and the conditional fields evaluated against a file.

#include <string>
#include <string_view>

#include "server/runtime/task.hpp"

#include "fuzz/fuzz_check.hpp"
#include "server/http/ascii.hpp"
#include "server/static/entity_tag.hpp"
#include "server/http/http_date.hpp"
#include "server/static/preconditions.hpp"

namespace {

using namespace site;
using namespace std::chrono_literals;

// The conditions only set fields and a status.
class StatusSink : public ResponseSink {
 public:
  HeaderMap& header() override { return header_; }
  // Only the first status is kept, and 0 means none was written; the entry point relies on that 0
  // when the verdict is not an answer.
  void writeStatus(int code) override {
    if (status == 0) status = code;
  }
  Task<std::error_code> writeBody(std::string_view) override { co_return std::error_code{}; }
  Step<CopyResult> copyFromFile(int, std::int64_t, std::int64_t) override { return Step<CopyResult>::done({}); }

  int status = 0;
  HeaderMap header_;
};

// The quote, 0x22, is left out, as are the space and 0x7F.
bool isEntityTagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

// Length of the whole entity tag at the front of `text`, or 0.
std::size_t entityTagLength(std::string_view text) {
  // For `W/"a" x` the opening quote is at 2 and the closing one at 4, so the length is 5. The
  // shortest tag, `""`, gives 2, which leaves 0 free to mean no tag; an unclosed quote also ends
  // in 0.
  std::size_t at = text.starts_with("W/") ? 2 : 0;
  if (at >= text.size() || text[at] != '"') return 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // Tested before the character check, which would refuse the closing quote.
    if (text[i] == '"') return i + 1;
    if (!isEntityTagChar(static_cast<unsigned char>(text[i]))) return 0;
  }
  return 0;
}

// Holds scanEntityTag against the separate scan above. The scanner gets the untrimmed text while
// the expected tag and rest come from the trimmed one, so it has to do the trimming itself.
void checkTag(std::string_view text) {
  std::string_view trimmed = trimBlanksAndLineEnds(text);
  FUZZ_CHECK(trimBlanksAndLineEnds(trimmed) == trimmed);
  std::optional<EntityTagScan> scan = scanEntityTag(text);
  const std::size_t expected = entityTagLength(trimmed);
  FUZZ_CHECK(scan.has_value() == (expected != 0));
  if (!scan) return;
  FUZZ_CHECK(scan->tag == trimmed.substr(0, expected));
  FUZZ_CHECK(scan->rest == trimmed.substr(expected));
  // A tag always matches itself weakly, but strongly only without the `W/` prefix.
  const bool weak = scan->tag.starts_with("W/");
  FUZZ_CHECK(matchesWeakly(scan->tag, scan->tag));
  FUZZ_CHECK(matchesStrongly(scan->tag, scan->tag) == !weak);
}

// Takes arbitrary bytes, not just well-formed tags: both comparisons must be symmetric, and a
// strong match must imply a weak one.
void checkMatching(std::string_view a, std::string_view b) {
  FUZZ_CHECK(matchesStrongly(a, b) == matchesStrongly(b, a));
  FUZZ_CHECK(matchesWeakly(a, b) == matchesWeakly(b, a));
  if (matchesStrongly(a, b)) FUZZ_CHECK(matchesWeakly(a, b));
}

Instant modTimeFor(std::uint8_t choice, std::uint64_t raw) {
  switch (choice % 5) {
    case 0: return zeroInstant;
    case 1: return Instant{};  // the epoch: no time either
    case 2: return Instant{std::chrono::seconds{784111777}};
    // Half a second past the previous case, to exercise a time that an HTTP date, which has whole
    // seconds, cannot express.
    case 3: return Instant{std::chrono::seconds{784111777} + 500ms};
    // The remainder is taken unsigned, so the count is never negative and stays below 2^62 ns,
    // about 146 years after the epoch.
    default: return Instant{std::chrono::nanoseconds{static_cast<std::int64_t>(raw % (std::uint64_t{1} << 62))}};
  }
}

// The order is part of the input format: a line's first byte modulo 6 picks the name, so '0' (48)
// to '5' pick them in turn. Reordering changes what saved inputs mean.
constexpr std::string_view fieldNames[] = {"If-Match", "If-None-Match", "If-Modified-Since",
                                           "If-Unmodified-Since", "If-Range", "Range"};
constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};

PreconditionVerdict evaluate(const IncomingRequest& request, std::string_view etag, Instant modTime, StatusSink& sink) {
  // The evaluation finds the file's tag in the response header, so it must be set first; an empty
  // one leaves the file without a tag.
  if (!etag.empty()) sink.header().set("Etag", etag);
  return evaluatePreconditions(sink, request, modTime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  site::fuzz::InputReader reader(site::fuzz::asText(data, size));
  const std::uint8_t methodChoice = reader.byte();
  const std::uint8_t timeChoice = reader.byte();
  // The eight bytes are consumed even when the choice ignores them, so the entity tag starts at
  // offset 10 whatever the time.
  const Instant modTime = modTimeFor(timeChoice, reader.bytes(8));
  std::string_view etag = reader.until('\n');

  IncomingRequest request;
  request.method = methods[methodChoice % std::size(methods)];
  // Each further line: a byte naming the field, then its value.
  while (!reader.empty()) {
    std::string_view line = reader.until('\n');
    // An empty line has no byte to name a field, and line[0] below needs one.
    if (line.empty()) continue;
    std::string_view value = line.substr(1);
    request.header.add(fieldNames[static_cast<unsigned char>(line[0]) % std::size(fieldNames)], value);
    checkTag(value);
    checkMatching(trimBlanksAndLineEnds(value), trimBlanksAndLineEnds(etag));
  }
  checkTag(etag);

  StatusSink sink;
  PreconditionVerdict verdict = evaluate(request, etag, modTime, sink);
  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  if (verdict.answered) {
    FUZZ_CHECK(sink.status == 304 || sink.status == 412);
    if (sink.status == 304) {
      FUZZ_CHECK(getOrHead);
      FUZZ_CHECK(!sink.header().has("Content-Type") && !sink.header().has("Content-Length"));
    }
  } else {
    FUZZ_CHECK(sink.status == 0);
    // Either the Range value as sent, or none when If-Range voids it.
    FUZZ_CHECK(verdict.rangeValue.empty() || verdict.rangeValue == request.header.get("Range"));
  }

  // The same request decides the same way again.
  StatusSink repeatSink;
  // Needs a fresh sink, since a used one would keep its first status and hide a different second
  // one.
  PreconditionVerdict repeat = evaluate(request, etag, modTime, repeatSink);
  FUZZ_CHECK(repeat.answered == verdict.answered && repeat.rangeValue == verdict.rangeValue &&
             repeatSink.status == sink.status);

  // The file's own Last-Modified, sent back, means "not modified" and
  // "unmodified since".
  if (!isUnsetTime(modTime) && getOrHead) {
    StatusSink dated;
    putLastModified(dated, modTime);
    std::string lastModified(dated.header().get("Last-Modified"));
    FUZZ_CHECK(lastModified.size() == httpDateLength);
    {
      // Carries the date alone, with no entity tag, so nothing else can decide. With the
      // half-second time the date sent back is 500 ms older than the file, and must still count as
      // not modified.
      IncomingRequest since;
      since.method = request.method;
      since.header.add("If-Modified-Since", lastModified);
      StatusSink notModified;
      PreconditionVerdict answer = evaluatePreconditions(notModified, since, modTime);
      FUZZ_CHECK(answer.answered && notModified.status == 304);

      IncomingRequest unmodified;
      unmodified.method = request.method;
      unmodified.header.add("If-Unmodified-Since", lastModified);
      StatusSink holds;
      FUZZ_CHECK(!evaluatePreconditions(holds, unmodified, modTime).answered && holds.status == 0);
    }
  }
  return 0;
}
