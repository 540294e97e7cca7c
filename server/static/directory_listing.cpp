#include "server/static/directory_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "server/http/percent_encoding.hpp"
#include "server/http/plain_error.hpp"
#include "server/routing/path_text.hpp"
#include "server/static/content_delivery.hpp"

namespace site {

namespace {

// The sort order is unsigned byte order (a prefix sorts first). The sort
// moves small keys rather than the entries: the twelve bytes of a name
// that follow the prefix all names share, in big-endian order, which decide
// almost every comparison, and the entry's index.
struct SortKey {
  std::uint64_t head;
  std::uint64_t tail;  // four more bytes of the name, then the index

  std::uint32_t index() const { return static_cast<std::uint32_t>(tail); }
  bool operator<(const SortKey& other) const {
    return head != other.head ? head < other.head : tail < other.tail;
  }
};

// The bytes of `name` from `at` (at most 8 past its end) as a big-endian
// word, zero past its end. Loaded whole: the names' block is padded for it.
std::uint64_t bigEndianWord(std::string_view name, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, name.data() + at, 8);
  word = __builtin_bswap64(word);
  const std::size_t left = name.size() > at ? name.size() - at : 0;
  return left >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * left));
}

bool bytesBefore(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

// The length of the prefix that every name shares (at most the shortest
// name), found a word at a time.
std::size_t sharedPrefix(const DirectoryEntries& read) {
  if (read.size() == 0) return 0;
  const std::string_view first = read.name(read.entries.front());
  std::size_t shared = first.size();
  for (const DirectoryEntry& entry : read.entries) {
    const std::string_view name = read.name(entry);
    std::size_t same = 0;
    const std::size_t most = std::min(shared, name.size());
    while (same < most) {
      const std::uint64_t differ = bigEndianWord(first, same) ^ bigEndianWord(name, same);
      if (differ != 0) {
        same += static_cast<std::size_t>(__builtin_clzll(differ)) / 8;
        break;
      }
      same += 8;
    }
    shared = std::min(same, most);
  }
  return shared;
}

// Sorts keys by their heads, least significant byte first, skipping the
// bytes that every key shares; keys that tie keep their order. For many
// keys this takes fewer steps than comparing them. Returns the array that
// holds the result: `keys` or `spare`.
SortKey* radixSortByHead(SortKey* keys, SortKey* spare, std::size_t count) {
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
  for (std::size_t i = 0; i < count; ++i)
    for (int position = 0; position < 8; ++position) ++counts[position][(keys[i].head >> (8 * position)) & 0xFF];
  for (int position = 0; position < 8; ++position) {
    std::array<std::uint32_t, 256>& bucket = counts[position];
    const int shift = 8 * position;
    if (bucket[(keys[0].head >> shift) & 0xFF] == count) continue;
    std::uint32_t start = 0;
    for (std::uint32_t& entry : bucket) start += std::exchange(entry, start);
    for (std::size_t i = 0; i < count; ++i) spare[bucket[(keys[i].head >> shift) & 0xFF]++] = keys[i];
    std::swap(keys, spare);
  }
  return keys;
}

// Below this many keys, comparing them is cheaper than counting their bytes.
constexpr std::size_t radixSortFrom = 128;

// Names hold no NUL byte, so the zero padding of a short name sorts it
// before any longer name that it begins; names whose keys tie are put in
// order by all their bytes afterwards. The keys live only while sorting:
// what the page needs afterwards is the entries' own small records, in order.
void sortByName(DirectoryEntries& read) {
  const std::size_t skip = sharedPrefix(read);
  const std::size_t count = read.size();
  if (count == 0) return;
  auto keys = std::make_unique_for_overwrite<SortKey[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view name = read.name(read.entries[i]);
    keys[i] = {bigEndianWord(name, skip), (bigEndianWord(name, skip + 8) & ~std::uint64_t{0xFFFFFFFF}) | i};
  }
  SortKey* sorted = keys.get();
  std::unique_ptr<SortKey[]> spare;
  if (count >= radixSortFrom) {
    spare = std::make_unique_for_overwrite<SortKey[]>(count);
    sorted = radixSortByHead(keys.get(), spare.get(), count);
  } else {
    std::sort(sorted, sorted + count);
  }
  auto byName = [&read](const SortKey& a, const SortKey& b) {
    return bytesBefore(read.name(read.entries[a.index()]), read.name(read.entries[b.index()]));
  };
  for (SortKey* run = sorted; run != sorted + count;) {
    SortKey* next = run + 1;
    while (next != sorted + count && next->head == run->head) ++next;
    if (next - run > 1) std::sort(run, next, byName);
    run = next;
  }
  std::vector<DirectoryEntry> inOrder(count);
  for (std::size_t i = 0; i < count; ++i) inOrder[i] = read.entries[sorted[i].index()];
  read.entries = std::move(inOrder);
}

// Bytes that a name can hold and still be its own link and its own text:
// literal in a path, with no HTML entity, and no ":" (which a link would
// have to hide behind "./").
constexpr std::array<bool, 256> plainInListing = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = isLiteral(static_cast<unsigned char>(c), UrlMode::path) &&
               std::string_view("&<>\"':").find(static_cast<char>(c)) == std::string_view::npos;
  return table;
}();

// The same set as ranges, which sixteen bytes at a time can be tested against
// (GCC's vector types: SIMD where the target has it, plain code elsewhere).
template <typename Bytes>
constexpr auto plainByRanges(Bytes c) {
  return (c == '$') | (static_cast<Bytes>(c - '+') <= '9' - '+') | (c == ';') | (c == '=') |
         (static_cast<Bytes>(c - '@') <= 'Z' - '@') | (c == '_') | (static_cast<Bytes>(c - 'a') <= 'z' - 'a') |
         (c == '~');
}
static_assert([] {
  for (int c = 0; c < 256; ++c)
    if (plainByRanges(static_cast<unsigned char>(c)) != plainInListing[c]) return false;
  return true;
}());

using SixteenBytes = unsigned char __attribute__((vector_size(16)));

// Whether every byte of `bytes` is plain, sixteen at a time, reading up to
// 15 past the end: the names' block is padded for it. One pass over all
// names usually spares testing each name alone.
bool allPlain(std::string_view bytes) {
  constexpr SixteenBytes lanes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  SixteenBytes unplain = {};
  std::size_t at = 0;
  for (; at + 16 <= bytes.size(); at += 16) {
    SixteenBytes block;
    std::memcpy(&block, bytes.data() + at, 16);
    unplain |= ~plainByRanges(block);
  }
  if (at < bytes.size()) {
    SixteenBytes block;
    std::memcpy(&block, bytes.data() + at, 16);
    unplain |= (lanes < static_cast<unsigned char>(bytes.size() - at)) & ~plainByRanges(block);
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &unplain, 16);
  return (halves[0] | halves[1]) == 0;
}

bool isPlainName(std::string_view name) {
  // No early exit: names are short, and a branch-free scan is cheaper.
  bool plain = true;
  for (char c : name) plain &= plainInListing[static_cast<unsigned char>(c)];
  return plain;
}

// Entity for each byte that needs one; empty for bytes copied as they are.
// Constant-initialised, so it is shared by all requests without a guard.
constexpr std::array<std::string_view, 256> htmlEntities = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&#34;";
  table['\''] = "&#39;";
  return table;
}();

// The page is made and written a slice at a time, so that a slow reader
// holds the names and one slice, never the page; a page that fits in
// wholeSliceBytes is handed over in one piece, to leave with its head.
constexpr std::size_t sliceBytes = 16384;
constexpr std::size_t wholeSliceBytes = 65536;
// The longest line a name can make: a link of three bytes per byte and
// "./", a text of five per byte, and the fixed 16.
// Listings this large give way to other connections between their steps:
// before the read (by the directory's size), after it and after the sort.
constexpr std::size_t givesWayFromNameBytes = 32768;
constexpr std::size_t givesWayFromEntries = 2000;
constexpr std::size_t longestLine(std::size_t displayLength) { return 18 + 8 * displayLength; }

// The page's length if every name were plain: a lower bound.
std::size_t plainPageBytes(const DirectoryEntries& read) {
  std::size_t displayBytes = 0;
  for (const DirectoryEntry& entry : read.entries) displayBytes += entry.length + entry.isDirectory;
  return 13 + 16 * read.size() + 2 * displayBytes;
}

// Copies in whole 16-byte blocks, which need no library call: up to 15
// bytes past the end of both sides are touched, which the names' padding
// and the slice's slack allow.
char* copyInBlocks(char* out, const char* from, std::size_t length) {
  for (std::size_t i = 0; i < length; i += 16) std::memcpy(out + i, from + i, 16);
  return out + length;
}

template <std::size_t size>
char* copyFixed(char* out, const char (&text)[size]) {
  std::memcpy(out, text, size - 1);
  return out + size - 1;
}

// Its own link and its own text: the line is written in one go.
char* writePlainLine(char* out, std::string_view name, bool isDirectory) {
  out = copyFixed(out, "<a href=\"");
  out = copyInBlocks(out, name.data(), name.size());
  *out = '/';
  out += isDirectory;
  out = copyFixed(out, "\">");
  out = copyInBlocks(out, name.data(), name.size());
  *out = '/';
  out += isDirectory;
  return copyFixed(out, "</a>\n");
}

// One slice of the page: a block with room for a line past its limit, and
// slack for the block copies past that.
class PageSlice {
 public:
  explicit PageSlice(std::size_t limit) : limit_(limit) { makeRoom(longestLine(256)); }
  bool full() const { return used_ >= limit_; }
  // Room for `bytes` more, and the copies' slack past them.
  void makeRoom(std::size_t bytes) {
    const std::size_t needed = used_ + bytes + 16;
    if (needed <= capacity_) return;
    capacity_ = std::max(needed, limit_ + longestLine(256) + 16);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity_);
    if (used_ != 0) std::memcpy(grown.get(), data_.get(), used_);
    data_ = std::move(grown);
  }
  char* end() { return data_.get() + used_; }
  void advanceTo(char* end) { used_ = static_cast<std::size_t>(end - data_.get()); }
  void append(std::string_view text) {
    makeRoom(text.size());
    std::memcpy(end(), text.data(), text.size());
    used_ += text.size();
  }
  std::string_view text() const { return {data_.get(), used_}; }
  void clear() { used_ = 0; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<char[]> data_;
};

}  // namespace

void appendHtmlText(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity = htmlEntities[static_cast<unsigned char>(text[i])];
    if (entity.empty()) continue;
    out.append(text.substr(copied, i - copied)).append(entity);
    copied = i + 1;
  }
  out.append(text.substr(copied));
}

std::string escapeHtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendHtmlText(out, text);
  return out;
}

/* The page, byte for byte:
 *
 *   <pre>\n
 *   <a href="LINK">TEXT</a>\n        one line per entry, sorted by bare name
 *   </pre>\n
 *
 * LINK is the display name (name, plus "/" for a directory) percent-encoded
 * as a path; TEXT is the display name HTML-escaped.
 */
Task<void> listDirectory(ResponseSink& sink, IncomingRequest& request, SiteFile& directory,
                                    const FileFacts& facts, PlainLogger& logger) {
  // Answered before reading, so a 304 comes even for an unreadable directory.
  if (evaluateIfModifiedSince(request, facts.modTime) == ConditionOutcome::fails) {
    sendNotModified(sink);
    co_return;
  }
  putLastModified(sink, facts.modTime);

  // A directory's size says roughly how many bytes its names take: a bit
  // more than half of it on common file systems.
  const std::size_t expected = facts.size > 0 ? static_cast<std::size_t>(facts.size) / 2 : 0;
  // A long piece of work lets the worker's other connections go first; a
  // small listing is made in one go.
  if (expected >= givesWayFromNameBytes) co_await sink.giveWay();
  auto entries = directory.readAllEntries(expected);
  if (!entries) {
    std::string line = "http: error reading directory: ";
    line.append(entries.error().text);
    logger.logLine(line);
    co_await sendPlainError(sink, "Error reading directory", 500);
    co_return;
  }
  const bool large = entries->size() >= givesWayFromEntries;
  if (large) co_await sink.giveWay();
  sortByName(*entries);
  if (large) co_await sink.giveWay();

  sink.header().setClean("Content-Type", "text/html; charset=utf-8");

  const std::size_t plainBytes = plainPageBytes(*entries);
  PageSlice slice(std::min(plainBytes, plainBytes <= wholeSliceBytes ? wholeSliceBytes : sliceBytes));
  slice.append("<pre>\n");
  UrlParts link;
  std::string linkStorage;
  std::string line;
  const bool everyNamePlain =
      allPlain(std::string_view(entries->names).substr(0, entries->names.size() - DirectoryEntries::namePadding));
  static_assert(plainInListing['/'], "a directory's slash needs no escape");
  for (const DirectoryEntry& entry : entries->entries) {
    const std::string_view name = entries->name(entry);
    if (everyNamePlain || isPlainName(name)) {
      slice.makeRoom(longestLine(name.size() + 1));
      slice.advanceTo(writePlainLine(slice.end(), name, entry.isDirectory));
    } else {
      link.path.assign(name);
      if (entry.isDirectory) link.path.push_back('/');
      std::string_view target = escapeUrlPath(link, linkStorage);
      line.assign("<a href=\"").append(target).append("\">");
      appendHtmlText(line, link.path);
      line.append("</a>\n");
      slice.append(line);
    }
    if (slice.full()) {
      // A refused slice means the connection failed: every later one would
      // be refused too, so the rest of the page is not made.
      if (co_await sink.writeBody(slice.text())) co_return;
      slice.clear();
      co_await sink.giveWay();
    }
  }
  slice.append("</pre>\n");
  // The end of the page: a page of one slice leaves whole with its head.
  co_await sink.writeLastBody(slice.text());
}

}  // namespace site
