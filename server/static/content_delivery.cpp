#include "server/static/content_delivery.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/http/plain_error.hpp"
#include "server/static/byte_ranges.hpp"
#include "server/static/content_type.hpp"
#include "server/static/multipart_body.hpp"

namespace site {
namespace {

void setDecimalField(ResponseSink& sink, KnownFieldName name, std::string_view prefix, std::int64_t value) {
  char text[32];
  char* end = prefix.copy(text, prefix.size()) + text;
  end = std::to_chars(end, text + sizeof text, value).ptr;
  sink.header().setClean(name, CleanFieldValue::formatted(std::string_view(text, static_cast<std::size_t>(end - text))));
}

// Overlapping or repeated ranges that would carry more bytes than the file
// holds are not honoured; the whole file is sent once instead.
bool rangesExceedSize(std::span<const ByteRange> ranges, std::int64_t size) {
  std::int64_t remaining = size;
  for (const ByteRange& range : ranges) {
    if (range.length > remaining) return true;
    remaining -= range.length;
  }
  return false;
}

// The elements of a Range value after "bytes=", a few at a time: each
// element's range stands on its own, so a group of them parses to its part
// of the whole list, and a slow reader holds no list of every range.
class RangeGroups {
 public:
  RangeGroups(std::string_view value, std::int64_t size) : rest_(value.substr(rangeUnitPrefix.size())), size_(size) {}
  // The next group's ranges (possibly none); false once every element is taken.
  bool next(std::vector<ByteRange>& ranges) {
    ranges.clear();
    if (rest_.empty()) return false;
    std::size_t cut = 0;
    for (std::size_t taken = 0; taken < elementsPerGroup && cut < rest_.size(); ++taken) {
      const std::size_t comma = rest_.find(',', cut);
      cut = comma == std::string_view::npos ? rest_.size() : comma + 1;
    }
    group_.assign(rangeUnitPrefix).append(rest_.substr(0, cut));
    rest_.remove_prefix(cut);
    // A group whose elements all fail to overlap holds no range; the value
    // as a whole was checked before.
    if (auto parsed = parseByteRanges(group_, size_)) ranges = std::move(*parsed);
    return true;
  }

 private:
  static constexpr std::string_view rangeUnitPrefix = "bytes=";
  static constexpr std::size_t elementsPerGroup = 32;
  std::string_view rest_;
  std::int64_t size_;
  std::string group_;
};

// Writes the multipart body on the request's own task, part by part straight
// from the file, for the ranges of `rangeValue` (already found valid).
// Stops at the first failure or short copy; the body then ends before its
// declared length and the connection is not reused.
Task<void> sendMultipartBody(ResponseSink& sink, int fd, std::string_view rangeValue, std::string_view boundary,
                                        std::string_view type, std::int64_t size) {
  std::string text;
  bool firstPart = true;
  RangeGroups groups(rangeValue, size);
  std::vector<ByteRange> ranges;
  while (groups.next(ranges)) {
    for (const ByteRange& range : ranges) {
      text.clear();
      appendPartHeader(text, boundary, firstPart, range, type, size);
      firstPart = false;
      if (co_await sink.writeBody(text)) co_return;
      if (::lseek(fd, range.start, SEEK_SET) < 0) co_return;
      const CopyResult copy = co_await sink.copyFromFile(fd, range.length);
      if (copy.error || copy.copied < range.length) co_return;
    }
  }
  text.clear();
  appendClosingDelimiter(text, boundary);
  co_await sink.writeBody(text);
}

enum class BodyKind { wholeFile, oneRange, multipart };

// What follows the head of a file answer, decided before the head is written.
struct BodyPlan {
  BodyKind kind = BodyKind::wholeFile;
  int status = 200;
  std::int64_t length = 0;        // the Content-Length
  // One for oneRange; none for multipart, whose parts are read again from
  // the Range value as they are sent.
  std::vector<ByteRange> ranges;
  std::string boundary;           // multipart only
  std::string partType;           // multipart only: the type each part declares
};

// Whole file, one range or a multipart body: a single range is sent as
// itself, several as parts, and ranges that would carry more bytes than the
// file holds as the whole file.
BodyPlan planBody(std::vector<ByteRange> ranges, std::string_view type, std::int64_t size) {
  BodyPlan plan;
  plan.length = size;
  if (ranges.empty() || rangesExceedSize(ranges, size)) return plan;
  plan.status = 206;
  if (ranges.size() == 1) {
    plan.kind = BodyKind::oneRange;
    plan.length = ranges.front().length;
  } else {
    plan.kind = BodyKind::multipart;
    plan.length = multipartBodySize(ranges, type, size);
    plan.boundary = newPartBoundary();
    // A copy: the type may be the view of the field that the multipart type replaces.
    plan.partType = type;
    return plan;
  }
  plan.ranges = std::move(ranges);
  return plan;
}

// The fields that describe the planned body.
void putBodyFields(ResponseSink& sink, const BodyPlan& plan, std::int64_t size) {
  if (plan.kind == BodyKind::oneRange) {
    char contentRange[contentRangeCapacity];
    sink.header().setClean("Content-Range", CleanFieldValue::formatted(std::string_view(
                                                contentRange, formatContentRange(plan.ranges.front(), size, contentRange))));
  } else if (plan.kind == BodyKind::multipart) {
    sink.header().set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
  }
  sink.header().setClean("Accept-Ranges", "bytes");
  if (sink.header().get("Content-Encoding").empty()) setDecimalField(sink, "Content-Length", "", plan.length);
}

// One range within the first bytes of a file whose type is sniffed: the
// sniff reads them anyway, and they are sent from there.
bool withinSniffedBytes(const std::vector<ByteRange>& ranges) {
  return ranges.size() == 1 &&
         ranges.front().start + ranges.front().length <= static_cast<std::int64_t>(sniffLengthBytes);
}

Task<void> deliverSniffedRange(ResponseSink& sink, const IncomingRequest& request, int fd,
                               std::vector<ByteRange> ranges, std::int64_t size) {
  SniffedStart start;
  const std::optional<std::string_view> type = co_await sniffContentTypeOf(sink, fd, &start);
  if (!type) co_return;
  const BodyPlan plan = planBody(std::move(ranges), *type, size);
  putBodyFields(sink, plan, size);
  sink.writeStatus(plan.status);
  if (request.hasMethod("HEAD")) co_return;
  // A file that has shrunk since it was opened yields fewer bytes, and the
  // body ends short of its length, as a read would leave it.
  const ByteRange& range = plan.ranges.front();
  std::string_view bytes = start.view().substr(std::min(start.size, static_cast<std::size_t>(range.start)),
                                               static_cast<std::size_t>(range.length));
  co_await sink.writeBody(bytes);
}

}  // namespace

Task<void> deliverContent(ResponseSink& sink, IncomingRequest& request, std::string_view fileName,
                                     Instant modTime, std::int64_t size, int fd,
                                     ContentTypeTable& types) {
  putLastModified(sink, modTime);
  const PreconditionVerdict verdict = evaluatePreconditions(sink, request, modTime);
  if (verdict.answered) co_return;

  // chooseContentType without a string of its own for the type: a known
  // type needs no coroutine either.
  // Reading the ranges answers nothing: the answers they lead to come in
  // their place below, but they tell first whether a sniff reads the body.
  auto parsed = parseByteRanges(verdict.rangeValue, size < 0 ? 0 : size);
  std::string_view type;
  if (std::optional<std::string_view> known = knownContentType(sink, fileName, types)) {
    type = *known;
  } else if (size >= 0 && parsed && withinSniffedBytes(*parsed)) {
    co_await deliverSniffedRange(sink, request, fd, std::move(*parsed), size);
    co_return;
  } else {
    std::optional<std::string_view> sniffed = co_await sniffContentTypeOf(sink, fd);
    if (!sniffed) co_return;
    type = *sniffed;
  }

  if (size < 0) {
    co_await sendPlainError(sink, "negative content size computed", 500);
    co_return;
  }

  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (parsed.error() == RangeError::malformed) {
    co_await sendPlainError(sink, rangeErrorMessage(RangeError::malformed), 416);
    co_return;
  } else if (size > 0) {
    setDecimalField(sink, "Content-Range", "bytes */", size);
    co_await sendPlainError(sink, rangeErrorMessage(RangeError::noOverlap), 416);
    co_return;
  }
  // Otherwise nothing can overlap an empty file: the whole, empty file is sent.

  const BodyPlan plan = planBody(std::move(ranges), type, size);
  putBodyFields(sink, plan, size);
  sink.writeStatus(plan.status);

  if (request.hasMethod("HEAD")) co_return;
  if (plan.kind == BodyKind::multipart) {
    co_await sendMultipartBody(sink, fd, verdict.rangeValue, plan.boundary, plan.partType, size);
  } else if (plan.length > 0) {
    // The outcome is not examined: a short copy leaves the body shorter than
    // declared, which the connection layer answers by closing. One range is
    // read at its start, which a file of any size above 0 takes, without
    // moving the position there first.
    const std::int64_t offset =
        plan.kind == BodyKind::oneRange ? plan.ranges.front().start : ResponseSink::fromPosition;
    co_await sink.copyFromFile(fd, plan.length, offset);
  }
}

}  // namespace site
