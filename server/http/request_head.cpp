// Request head parsing, done in one straight pass over bytes that are known
// to be a whole head (or known to be all there will be).
//
//   request-line = method SP request-target SP HTTP-version LF
//   field-line   = field-name ":" OWS field-value OWS LF
//   obs-fold     = LF 1*( SP / HTAB ) continuation
//   head         = request-line *( field-line / obs-fold ) LF
//
// Every LF may have one CR before it. Blanks after the second one of the
// request line stay in the version, which then fails its check.

#include "server/http/request_head.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/http/ascii.hpp"
#include "server/http/field_tokens.hpp"
#include "server/http/request_target.hpp"
#include "server/http/short_copy.hpp"

namespace site {
namespace {

using ByteClass = std::array<bool, 256>;

constexpr ByteClass makeClass(std::string_view extra, bool withAlphanumerics) {
  ByteClass table{};
  if (withAlphanumerics) {
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  }
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr ByteClass hostBytes = makeClass("!$%&'()*+,-.:;=[]_~", true);

bool allIn(const ByteClass& table, std::string_view text) {
  // No early exit: the texts are short, and a branch-free scan is cheaper.
  bool all = true;
  for (char c : text) all &= table[static_cast<unsigned char>(c)];
  return all;
}

// A byte a field value may not hold, or the end of its line: below 0x20
// (tab and line ends among them), or 0x7f.
constexpr bool stopsValue(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Where a field line ends: `valueEnd` before its line end, `next` after it.
struct LineEnd {
  std::size_t valueEnd;
  std::size_t next;
};

// Failure of a line at `at`: the head was cut off when no line feed follows,
// else the line is malformed.
HeadFailure failureAt(std::string_view bytes, std::size_t at, HeadFailure cutOff) {
  return std::memchr(bytes.data() + at, '\n', bytes.size() - at) != nullptr ? HeadFailure::malformed : cutOff;
}

// The first byte from `at` that stopsValue, or `size`. Values are most of a
// head's bytes, so sixteen or eight of them are looked at together, and only
// the last few before `size` alone.
[[gnu::always_inline]] inline std::size_t findValueStop(const char* data, std::size_t at, std::size_t size) {
#if defined(__SSE2__)
  for (; at + 16 <= size; at += 16)
    if (const unsigned marks = valueStopsInBlock(data + at); marks != 0)
      return at + static_cast<std::size_t>(__builtin_ctz(marks));
#endif
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    // Below 0x20 (the lowest such byte is marked exactly), or 0x7f (exact
    // in every byte: the sum of the low seven bits reaches the high bit
    // only there, and 0xff drops out with the byte's own high bit).
    const std::uint64_t marks = ~word & wordHighs & ((word - 0x20 * wordOnes) | ((word & ~wordHighs) + wordOnes));
    if (marks != 0) return at + static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
  }
  while (at < size && !stopsValue(data[at])) ++at;
  return at;
}

// Checks a value from `at` to its line end in the same pass that finds the
// line end: only a byte that stops the block test (a tab, usually, or the
// line end) is looked at alone.
[[gnu::always_inline]] inline bool scanValue(std::string_view bytes, std::size_t at, HeadFailure cutOff, LineEnd& end,
                                             HeadFailure& failure) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  for (;;) {
    at = findValueStop(data, at, size);
    if (at == size) {
      failure = cutOff;
      return false;
    }
    const char c = data[at];
    if (c == '\t') {
      ++at;
      continue;
    }
    if (c == '\n') {
      end = {at, at + 1};
      return true;
    }
    if (c == '\r' && at + 1 < size && data[at + 1] == '\n') {
      end = {at, at + 2};
      return true;
    }
    failure = failureAt(bytes, at, cutOff);
    return false;
  }
}

std::size_t skipBlanks(std::string_view bytes, std::size_t at) {
  // Nearly always one blank, then the value: no loop for that.
  if (at + 1 < bytes.size() && bytes[at] == ' ' && !isBlank(bytes[at + 1])) return at + 1;
  while (at < bytes.size() && isBlank(bytes[at])) ++at;
  return at;
}

std::size_t trimBlanksBefore(std::string_view bytes, std::size_t from, std::size_t end) {
  while (end > from && isBlank(bytes[end - 1])) --end;
  return end;
}

// The first colon from `at`, or npos. A line feed before it leaves a byte in
// the name that no name may hold, so the name's own check finds that line.
std::size_t findColon(std::string_view bytes, std::size_t at) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
#if defined(__SSE2__)
  for (; at + 16 <= size; at += 16)
    if (const unsigned marks = bytesEqualInBlock(data + at, ':'); marks != 0)
      return at + static_cast<std::size_t>(__builtin_ctz(marks));
#endif
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    if (const std::uint64_t marks = bytesEqualTo(word, ':'); marks != 0)
      return at + static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
  }
  for (; at < size; ++at)
    if (data[at] == ':') return at;
  return std::string_view::npos;
}

void trimBlanksInPlace(std::string& text) {
  std::string_view kept = trimBlanks(text);
  if (kept.size() == text.size()) return;
  const std::size_t from = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(from + kept.size());
  text.erase(0, from);
}

// Stores `name` into `out` in the form of canonicalHeaderKey, or unchanged
// when it holds a blank. False for a byte no name may hold.
bool storeFieldName(std::string_view name, std::string& out, bool& hasBlank) {
  out.resize(name.size());
  switch (canonicalFieldName(name, out.data())) {
    case FieldNameForm::invalid: return false;
    case FieldNameForm::hasBlank:
      hasBlank = true;
      out.assign(name);
      return true;
    case FieldNameForm::token: return true;
  }
  __builtin_unreachable();
}

// The names most requests carry, and every name the server reads: a name
// that is one of them, its letters in any case, takes the ready canonical
// spelling and its place in the index at once, with no work byte by byte.
constexpr std::string_view commonFieldNames[] = {
    "Connection", "Content-Length", "Transfer-Encoding", "Expect", "Range", "Trailer", "If-Match",
    "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "User-Agent", "Accept",
    "Accept-Language", "Accept-Encoding", "Accept-Charset", "Referer", "Upgrade-Insecure-Requests",
    "Cache-Control", "Pragma", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Sec-Fetch-User", "Dnt",
    "Cookie", "Origin", "Authorization", "Content-Type", "Te", "Upgrade", "Priority", "Sec-Ch-Ua",
    "Sec-Ch-Ua-Mobile", "Sec-Ch-Ua-Platform", "X-Forwarded-For", "X-Forwarded-Proto", "X-Requested-With",
    "Via", "Forwarded", "X-Real-Ip", "Keep-Alive", "Sec-Gpc"};

struct CommonName {
  std::array<char, 32> text{};     // the canonical spelling, then zeros
  std::array<char, 32> letters{};  // 0x20 where the spelling has a letter
  unsigned char size = 0;
  RequestField field = RequestField::none;

  std::string_view name() const { return {text.data(), size}; }
};

constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The slot of a name: its length, its first and its last two bytes, each
// byte with 0x20 set so that case does not count, spread by one multiplication
// over 128 slots (the factor leaves the names above one slot each).
constexpr std::size_t commonNameSlots = 128;
constexpr std::size_t commonNameSlot(unsigned char first, unsigned char secondLast, unsigned char last,
                                     std::size_t size) {
  const std::uint32_t key = static_cast<std::uint32_t>(secondLast | 0x20) |
                            static_cast<std::uint32_t>(last | 0x20) << 8 |
                            static_cast<std::uint32_t>(size) << 16 | static_cast<std::uint32_t>(first | 0x20) << 24;
  return static_cast<std::uint32_t>(key * 0x7d679f19u) >> 25;
}

struct CommonNameTable {
  std::array<CommonName, std::size(commonFieldNames)> names{};
  std::array<unsigned char, commonNameSlots> slots{};  // index into names plus one; 0 for none
};

constexpr CommonNameTable commonNameTable = [] {
  CommonNameTable table;
  for (std::size_t i = 0; i < std::size(commonFieldNames); ++i) {
    const std::string_view name = commonFieldNames[i];
    if (name.size() < 2 || name.size() >= 32) throw "a common name has 2 to 31 bytes";
    if (!isToken(name)) throw "a common name is a token";
    CommonName& entry = table.names[i];
    for (std::size_t at = 0; at < name.size(); ++at) {
      const bool starts = at == 0 || name[at - 1] == '-';
      if (isAsciiLetter(name[at]) && (name[at] >= 'a') == starts) throw "a common name is canonical";
      entry.text[at] = name[at];
      entry.letters[at] = isAsciiLetter(name[at]) ? 0x20 : 0;
    }
    entry.size = static_cast<unsigned char>(name.size());
    for (std::size_t f = 0; f < requestFieldCount; ++f)
      if (requestFieldName(static_cast<RequestField>(f)) == name) entry.field = static_cast<RequestField>(f);
    const std::size_t slot = commonNameSlot(static_cast<unsigned char>(name.front()),
                                            static_cast<unsigned char>(name[name.size() - 2]),
                                            static_cast<unsigned char>(name.back()), name.size());
    if (table.slots[slot] != 0) throw "two common names share a slot: pick another factor";
    table.slots[slot] = static_cast<unsigned char>(i + 1);
  }
  for (std::size_t f = 0; f < requestFieldCount; ++f) {
    bool listed = false;
    for (const CommonName& entry : table.names) listed |= entry.field == static_cast<RequestField>(f);
    // A name missing here would be neither found nor noted in the index.
    if (!listed) throw "every field the server reads is a common name";
  }
  return table;
}();

// Whether `in` is the entry's name but for the case of its letters: bytes
// differ at most in 0x20, and only where the entry has a letter. Overlapping
// words cover the name, and nothing past it is read.
template <typename Word>
bool sameButCase(const char* in, const CommonName& entry, std::size_t at) {
  Word word, text, letters;
  std::memcpy(&word, in + at, sizeof word);
  std::memcpy(&text, entry.text.data() + at, sizeof text);
  std::memcpy(&letters, entry.letters.data() + at, sizeof letters);
  return ((word ^ text) & ~letters) == 0;
}

// The common name that `name` spells, or null.
const CommonName* findCommonName(std::string_view name) {
  const std::size_t size = name.size();
  if (size < 2 || size >= 32) return nullptr;
  const char* in = name.data();
  const unsigned char slot = commonNameTable.slots[commonNameSlot(
      static_cast<unsigned char>(in[0]), static_cast<unsigned char>(in[size - 2]),
      static_cast<unsigned char>(in[size - 1]), size)];
  if (slot == 0) return nullptr;
  const CommonName& entry = commonNameTable.names[slot - 1];
  if (entry.size != size) return nullptr;
  bool same;
  if (size >= 8) {
    same = true;
    for (std::size_t at = 0; at + 8 < size; at += 8) same &= sameButCase<std::uint64_t>(in, entry, at);
    same &= sameButCase<std::uint64_t>(in, entry, size - 8);
  } else if (size >= 4) {
    same = sameButCase<std::uint32_t>(in, entry, 0) & sameButCase<std::uint32_t>(in, entry, size - 4);
  } else {
    same = sameButCase<std::uint16_t>(in, entry, 0) & sameButCase<std::uint16_t>(in, entry, size - 2);
  }
  return same ? &entry : nullptr;
}

// Digits only, at most 2^63 - 1.
bool parseContentLength(std::string_view text, std::int64_t& length) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  length = static_cast<std::int64_t>(value);
  return true;
}

// "HTTP/" digit "." digit, eight bytes in all.
bool parseVersion(std::string_view version, int& major, int& minor) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      !isDigit(version[5]) || !isDigit(version[7]))
    return false;
  major = version[5] - '0';
  minor = version[7] - '0';
  return true;
}

bool connectionHas(const IncomingRequest& request, std::string_view token) {
  const std::size_t lines = request.fieldLines(RequestField::connection);
  if (lines == 0) return false;
  if (lines == 1) return hasToken(request.field(RequestField::connection), token);
  bool found = false;
  request.header.forEachValue("Connection", [&](std::string_view value) {
    if (!found) found = hasToken(value, token);
  });
  return found;
}

// HTTP/1.0 closes unless asked to keep alive; later versions only when asked.
bool hasCloseIntent(const IncomingRequest& request) {
  if (request.protoMajor < 1) return true;
  const bool http10 = request.protoMajor == 1 && request.protoMinor == 0;
  // Most requests have no Connection line: the version alone decides.
  if (request.fieldLines(RequestField::connection) == 0) return http10;
  const bool close = connectionHas(request, "close");
  if (http10) return close || !connectionHas(request, "keep-alive");
  return close;
}

// A trailer may not carry fields that frame the message.
bool trailerNamesFramingField(const HeaderMap& header) {
  bool found = false;
  header.forEachValue("Trailer", [&](std::string_view value) {
    std::size_t at = 0;
    while (!found && at <= value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view name = trimBlanksAndLineEnds(value.substr(at, comma - at));
      found = equalsIgnoringAsciiCase(name, "Transfer-Encoding") || equalsIgnoringAsciiCase(name, "Trailer") ||
              equalsIgnoringAsciiCase(name, "Content-Length");
      at = comma + 1;
    }
  });
  return found;
}

void resetRequest(IncomingRequest& request) {
  request.method.clear();
  request.target.clear();
  // `url` is cleared by the target split itself.
  request.protoMajor = 1;
  request.protoMinor = 1;
  request.host.clear();
  request.contentLength = -1;
  request.chunked = false;
  request.close = false;
  request.fieldIndex.clear();
}

struct FieldFacts {
  std::size_t hostLines = 0;
  bool hostMalformed = false;
  bool hasNameWithBlank = false;
};

bool isHostName(std::string_view name) {
  if (name.size() != 4) return false;
  std::uint32_t word;
  std::memcpy(&word, name.data(), 4);
  // Setting 0x20 makes letters lower case and maps no other byte to one.
  constexpr std::uint32_t host = 'h' | 'o' << 8 | 's' << 16 | 't' << 24;
  return (word | 0x20202020u) == host;
}

// Reads the field lines from `at` up to the empty line. `cutOff` is the
// failure for a head that ends before its empty line. The Host field never
// joins the map: its value goes to `host`. Each field the server reads is
// noted in the index as it is stored.
HeadFailure readFields(std::string_view bytes, std::size_t at, HeadFailure cutOff, IncomingRequest& request,
                       FieldFacts& facts, std::size_t& headEnd) {
  HeaderMap& header = request.header;
  RequestFieldIndex& index = request.fieldIndex;
  header.clear();
  std::string* open = nullptr;  // the value a continuation line extends
  bool openWasContinued = false;
  bool first = true;
  bool skippedLast = false;  // the previous field had an empty name

  auto closeOpen = [&] {
    if (open != nullptr && openWasContinued) trimBlanksInPlace(*open);
    open = nullptr;
    openWasContinued = false;
  };

  const std::size_t size = bytes.size();
  HeadFailure failure = HeadFailure::none;
  LineEnd end{};
  while (true) {
    if (at == size) {
      closeOpen();
      return cutOff;
    }
    const char lead = bytes[at];
    if (lead == '\n') {
      headEnd = at + 1;
      break;
    }
    if (lead == '\r' && at + 1 < size && bytes[at + 1] == '\n') {
      headEnd = at + 2;
      break;
    }

    if (isBlank(lead)) {
      if (first) return failureAt(bytes, at, cutOff);
      const std::size_t from = skipBlanks(bytes, at);
      if (!scanValue(bytes, from, cutOff, end, failure)) return failure;
      at = end.next;
      if (skippedLast) continue;
      open->push_back(' ');
      open->append(bytes.substr(from, trimBlanksBefore(bytes, from, end.valueEnd) - from));
      openWasContinued = true;
      continue;
    }
    first = false;
    closeOpen();

    const std::size_t colon = findColon(bytes, at);
    if (colon == std::string_view::npos) return failureAt(bytes, at, cutOff);
    // A bad name and a bad value are the same failure, so the value goes
    // first and the name is checked while it is stored.
    // Both ends are known to lie within the bytes: no checked substr.
    const std::string_view name(bytes.data() + at, colon - at);
    const std::size_t from = skipBlanks(bytes, colon + 1);
    if (!scanValue(bytes, from, cutOff, end, failure))
      // A line without a colon before the cut is whole, and malformed.
      return name.find('\n') != std::string_view::npos ? HeadFailure::malformed : failure;
    at = end.next;
    const std::string_view value(bytes.data() + from, trimBlanksBefore(bytes, from, end.valueEnd) - from);
    if (name.empty()) {
      skippedLast = true;
      continue;
    }
    skippedLast = false;

    if (isHostName(name)) {
      ++facts.hostLines;
      assignText(request.host, value);
      open = &request.host;
      continue;
    }
    HeaderMap::Field& field = header.appendField();
    assignText(field.value, value);
    open = &field.value;
    if (const CommonName* common = findCommonName(name)) {
      assignText(field.name, common->name());
      if (common->field != RequestField::none) index.note(common->field, header.size() - 1);
      continue;
    }
    // Any other name is none of the fields the server reads.
    bool hasBlank = false;
    if (!storeFieldName(name, field.name, hasBlank)) return HeadFailure::malformed;
    facts.hasNameWithBlank |= hasBlank;
  }
  closeOpen();
  index.valid = true;
  return HeadFailure::none;
}

// Several equal "Content-Length" lines fold into the first; any other
// disagreement is a framing error.
HeadFailure foldContentLength(HeaderMap& header, std::size_t lines) {
  HeaderMap::Field* first = nullptr;
  for (HeaderMap::Field& field : header.mutableFields()) {
    if (field.name != "Content-Length") continue;
    if (first == nullptr) {
      first = &field;
      continue;
    }
    if (trimBlanksAndLineEnds(field.value) != trimBlanksAndLineEnds(first->value)) return HeadFailure::malformed;
  }
  if (lines > 1) {
    if (std::string_view kept = trimBlanksAndLineEnds(first->value); kept.size() != first->value.size())
      first->value = std::string(kept);
    header.removeLater("Content-Length");
  }
  return HeadFailure::none;
}

HeadFailure frameBody(IncomingRequest& request, ParsedHead& parsed) {
  HeaderMap& header = request.header;
  const std::size_t transferEncodingLines = request.fieldLines(RequestField::transferEncoding);
  const std::size_t contentLengthLines = request.fieldLines(RequestField::contentLength);
  if (transferEncodingLines > 0) {
    // Only one line saying "chunked" is understood: other codings, or codings
    // spread over lines, are where request smuggling lives.
    const bool understood = transferEncodingLines == 1 &&
                            equalsIgnoringAsciiCase(request.field(RequestField::transferEncoding), "chunked");
    const bool applies = request.atLeast(1, 1);
    header.remove("Transfer-Encoding");
    parsed.framingDisputed = !applies || contentLengthLines > 0;
    if (applies) {
      if (!understood) return HeadFailure::unsupportedTransferCoding;
      request.chunked = true;
      request.contentLength = -1;
      header.remove("Content-Length");
      request.fieldIndex.rebuild(header);
      if (trailerNamesFramingField(header)) return HeadFailure::malformed;
      return HeadFailure::none;
    }
    request.fieldIndex.rebuild(header);
  }
  if (contentLengthLines == 0) return HeadFailure::none;
  if (HeadFailure failure = foldContentLength(header, contentLengthLines); failure != HeadFailure::none)
    return failure;
  if (contentLengthLines > 1) request.fieldIndex.rebuild(header);
  const std::string_view value = trimBlanksAndLineEnds(request.field(RequestField::contentLength));
  if (value.empty()) {
    parsed.bodyRunsToEndOfStream = request.close;
    return HeadFailure::none;
  }
  if (!parseContentLength(value, request.contentLength)) return HeadFailure::malformed;
  return HeadFailure::none;
}

// Where the request line ends and the first two blanks in it, each npos
// when absent: one pass, sixteen bytes at a time where it can.
struct RequestLineMarks {
  std::size_t firstBlank = std::string_view::npos;
  std::size_t secondBlank = std::string_view::npos;
  std::size_t feed = std::string_view::npos;

  void noteBlank(std::size_t at) {
    if (firstBlank == std::string_view::npos)
      firstBlank = at;
    else if (secondBlank == std::string_view::npos)
      secondBlank = at;
  }
};

RequestLineMarks findRequestLineMarks(std::string_view bytes) {
  RequestLineMarks marks;
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = 0;
#if defined(__SSE2__)
  for (; at + 16 <= size; at += 16) {
    const unsigned feeds = bytesEqualInBlock(data + at, '\n');
    unsigned blanks = bytesEqualInBlock(data + at, ' ');
    if (feeds != 0) blanks &= (feeds & (0u - feeds)) - 1;  // only those before the line feed
    for (; blanks != 0 && marks.secondBlank == std::string_view::npos; blanks &= blanks - 1)
      marks.noteBlank(at + static_cast<std::size_t>(__builtin_ctz(blanks)));
    if (feeds != 0) {
      marks.feed = at + static_cast<std::size_t>(__builtin_ctz(feeds));
      return marks;
    }
  }
#endif
  for (; at < size; ++at) {
    if (data[at] == '\n') {
      marks.feed = at;
      return marks;
    }
    if (data[at] == ' ') marks.noteBlank(at);
  }
  return marks;
}

// Reads the request line, which ends at `marks.feed`, into `request`; the
// fields come after.
HeadFailure readRequestLine(std::string_view bytes, const RequestLineMarks& marks, std::string_view& version,
                            IncomingRequest& request) {
  if (marks.secondBlank == std::string_view::npos) return HeadFailure::malformed;
  // One carriage return before the line feed goes with it.
  const std::size_t lineEnd = marks.feed > 0 && bytes[marks.feed - 1] == '\r' ? marks.feed - 1 : marks.feed;
  const std::string_view method(bytes.data(), marks.firstBlank);
  const std::string_view target(bytes.data() + marks.firstBlank + 1, marks.secondBlank - marks.firstBlank - 1);
  version = std::string_view(bytes.data() + marks.secondBlank + 1, lineEnd - marks.secondBlank - 1);

  if (method.empty() || !allIn(tokenBytes, method)) return HeadFailure::malformed;
  if (!parseVersion(version, request.protoMajor, request.protoMinor)) return HeadFailure::malformed;
  assignText(request.method, method);
  assignText(request.target, target);
  // A CONNECT target names only where to tunnel to.
  const bool authorityOnly = method == "CONNECT" && !target.starts_with('/');
  const bool split = authorityOnly ? parseAuthorityTarget(target, request.url)
                                   : parseRequestTarget(target, request.url);
  return split ? HeadFailure::none : HeadFailure::malformed;
}

// "PRI * HTTP/2.0", the first line of the HTTP/2 connection preface.
bool isPrefaceLine(const IncomingRequest& request, std::string_view version) {
  return request.hasMethod("PRI") && std::string_view(request.target) == "*" && version == "HTTP/2.0";
}

// Steps after the head was read whole and framed: version, then host, then
// names, each with its own answer.
HeadFailure checkServable(const IncomingRequest& request, bool prefaceLine, bool isPreface,
                          const FieldFacts& facts) {
  if (request.protoMajor != 1 && !prefaceLine) return HeadFailure::unsupportedVersion;
  if (request.atLeast(1, 1) && facts.hostLines == 0 && !isPreface && !request.hasMethod("CONNECT"))
    return HeadFailure::missingHost;
  if (facts.hostMalformed) return HeadFailure::malformedHost;
  if (facts.hasNameWithBlank) return HeadFailure::invalidHeaderName;
  return HeadFailure::none;
}

// The server's own answers, spelled out once at compile time.
template <const std::string_view&... parts>
struct JoinedText {
  static constexpr std::size_t size = (parts.size() + ... + 0);
  static constexpr std::array<char, size> bytes = [] {
    std::array<char, size> out{};
    std::size_t at = 0;
    for (std::string_view part : {parts...})
      for (char c : part) out[at++] = c;
    return out;
  }();
  static constexpr std::string_view text{bytes.data(), bytes.size()};
};

constexpr std::string_view statusLineStart = "HTTP/1.1 ";
constexpr std::string_view errorFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view tooLargeStatus = "431 Request Header Fields Too Large";
constexpr std::string_view notImplementedStatus = "501 Not Implemented";
constexpr std::string_view unsupportedCodingBody = "Unsupported transfer encoding";
constexpr std::string_view unsupportedVersionStatus =
    "505 HTTP Version Not Supported: unsupported protocol version";
constexpr std::string_view badRequestStatus = "400 Bad Request";
constexpr std::string_view missingHostStatus = "400 Bad Request: missing required Host header";
constexpr std::string_view malformedHostStatus = "400 Bad Request: malformed Host header";
constexpr std::string_view invalidNameStatus = "400 Bad Request: invalid header name";

// Status text doubles as the body, except for 501.
template <const std::string_view& status>
using StatusAnswer = JoinedText<statusLineStart, status, errorFields, status>;

}  // namespace

std::size_t leadingNewlinesAfterPost(std::string_view bytes) {
  std::size_t dropped = 0;
  while (dropped < bytes.size() && dropped < 4 && (bytes[dropped] == '\r' || bytes[dropped] == '\n'))
    ++dropped;
  return dropped;
}

std::size_t findHeadEnd(std::string_view bytes, std::size_t& scanned) {
  std::size_t at = scanned < bytes.size() ? scanned : bytes.size();
  while (at < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    if (hit == nullptr) break;
    const std::size_t feed = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
    const std::size_t after = bytes.size() - feed - 1;
    // Undecided until the bytes after the line feed are there.
    if (after == 0 || (after == 1 && bytes[feed + 1] == '\r')) {
      scanned = feed;
      return std::string_view::npos;
    }
    if (bytes[feed + 1] == '\n') return feed + 2;
    if (bytes[feed + 1] == '\r' && bytes[feed + 2] == '\n') return feed + 3;
    at = feed + 1;
  }
  scanned = bytes.size();
  return std::string_view::npos;
}

ParsedHead parseRequestHead(std::string_view bytes, HeadInput input, IncomingRequest& request) {
  std::size_t headEnd;
  return parseRequestHead(bytes, input, request, headEnd);
}

ParsedHead parseRequestHead(std::string_view bytes, HeadInput input, IncomingRequest& request,
                            std::size_t& headEnd) {
  resetRequest(request);
  headEnd = std::string_view::npos;
  ParsedHead parsed;
  auto fail = [&](HeadFailure failure) {
    request.header.clear();  // nothing half-read left behind
    request.fieldIndex.clear();
    request.url.clear();
    parsed.failure = failure;
    // Rare, and it may end elsewhere than where the parse stopped.
    std::size_t scanned = 0;
    headEnd = findHeadEnd(bytes, scanned);
    return parsed;
  };

  if (input == HeadInput::endOfStream && bytes.empty()) return fail(HeadFailure::endOfStream);
  // Whatever breaks where the bytes stop is the cut's fault, not the peer's
  // syntax; a `complete` head without its empty line is a caller's slip and
  // treated as cut off.
  const HeadFailure cutOff =
      input == HeadInput::allowanceUsedUp ? HeadFailure::tooLarge : HeadFailure::malformed;

  const RequestLineMarks marks = findRequestLineMarks(bytes);
  std::string_view version;
  FieldFacts facts;
  // Stream ended inside the request line: whatever it holds, the head is bad.
  HeadFailure failure =
      marks.feed != std::string_view::npos ? readRequestLine(bytes, marks, version, request) : cutOff;
  if (failure != HeadFailure::none) return fail(failure);
  const std::size_t fieldsStart = marks.feed + 1;
  if (failure = readFields(bytes, fieldsStart, cutOff, request, facts, headEnd);
      failure != HeadFailure::none)
    return fail(failure);

  if (facts.hostLines > 1) return fail(HeadFailure::malformed);
  // The Host field is checked even where the target's authority wins.
  facts.hostMalformed = !allIn(hostBytes, request.host);
  if (!request.url.host.empty()) request.host.assign(request.url.host);
  request.close = hasCloseIntent(request);
  // Most requests have no body, and nothing to frame.
  const bool framed = request.fieldLines(RequestField::transferEncoding) != 0 ||
                      request.fieldLines(RequestField::contentLength) != 0;
  if (framed && (failure = frameBody(request, parsed)) != HeadFailure::none) return fail(failure);

  const bool prefaceLine = isPrefaceLine(request, version);
  parsed.isPreface = prefaceLine && request.header.empty() && facts.hostLines == 0;
  if (parsed.isPreface) request.close = true;

  if (failure = checkServable(request, prefaceLine, parsed.isPreface, facts); failure != HeadFailure::none)
    return fail(failure);
  return parsed;
}

std::string_view headFailureAnswer(HeadFailure failure) {
  switch (failure) {
    case HeadFailure::none:
    case HeadFailure::endOfStream:
      return {};
    case HeadFailure::malformed:
      return StatusAnswer<badRequestStatus>::text;
    case HeadFailure::tooLarge:
      return StatusAnswer<tooLargeStatus>::text;
    case HeadFailure::unsupportedTransferCoding:
      return JoinedText<statusLineStart, notImplementedStatus, errorFields, unsupportedCodingBody>::text;
    case HeadFailure::unsupportedVersion:
      return StatusAnswer<unsupportedVersionStatus>::text;
    case HeadFailure::missingHost:
      return StatusAnswer<missingHostStatus>::text;
    case HeadFailure::malformedHost:
      return StatusAnswer<malformedHostStatus>::text;
    case HeadFailure::invalidHeaderName:
      return StatusAnswer<invalidNameStatus>::text;
  }
  return {};
}

}  // namespace site
