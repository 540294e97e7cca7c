#include "server/static/directory_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <array>
#include <vector>

#include "server/http/percent_encoding.hpp"
#include "server/http/plain_error.hpp"
#include "server/routing/path_text.hpp"
#include "server/static/content_delivery.hpp"

namespace site {

namespace {

// The sort order is unsigned byte order (a prefix sorts first). The sort
// moves small keys holding a name's first sixteen bytes in big-endian
// order, which decide most comparisons, rather than the entries.
struct SortKey {
  std::uint64_t head;
  std::uint64_t tail;
  std::uint32_t index;
};

std::uint64_t bigEndianWord(std::string_view text, std::size_t at) {
  std::uint64_t word;
  if (at + 8 <= text.size()) {
    // A whole word: a copy of a fixed size, which needs no library call.
    std::memcpy(&word, text.data() + at, 8);
    return __builtin_bswap64(word);
  }
  char bytes[8] = {};
  if (at < text.size()) std::memcpy(bytes, text.data() + at, text.size() - at);
  std::memcpy(&word, bytes, 8);
  return __builtin_bswap64(word);
}

bool bytesBefore(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

// Names hold no NUL byte, so the zero padding of a short name sorts it
// before any longer name that it begins.
std::vector<SortKey> sortedOrder(const std::vector<DirectoryEntry>& entries) {
  std::vector<SortKey> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view name = entries[i].name;
    keys[i] = {bigEndianWord(name, 0), bigEndianWord(name, 8), static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&entries](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.tail != b.tail) return a.tail < b.tail;
    return bytesBefore(entries[a.index].name, entries[b.index].name);
  });
  return keys;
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

// The page goes out in pieces of about this size: few sink calls, bounded memory.
constexpr std::size_t pieceSize = 32768;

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

  // A directory's size says roughly how many entries it holds: a few dozen
  // bytes each on common file systems.
  const std::size_t expected = facts.size > 0 ? static_cast<std::size_t>(facts.size) / 32 : 0;
  auto entries = directory.readAllEntries(expected);
  if (!entries) {
    std::string line = "http: error reading directory: ";
    line.append(entries.error().text);
    logger.logLine(line);
    co_await sendPlainError(sink, "Error reading directory", 500);
    co_return;
  }
  const std::vector<SortKey> order = sortedOrder(*entries);

  sink.header().set("Content-Type", "text/html; charset=utf-8");

  std::string page;
  page.reserve(pieceSize + 1024);
  page.append("<pre>\n");
  UrlParts link;
  std::string linkStorage;
  for (const SortKey& key : order) {
    DirectoryEntry& entry = (*entries)[key.index];
    if (entry.isDirectory) entry.name.push_back('/');
    const std::string_view name = entry.name;
    if (isPlainName(name)) {
      // Its own link and its own text: the line is written in one go.
      constexpr std::string_view open = "<a href=\"", middle = "\">", close = "</a>\n";
      const std::size_t length = open.size() + middle.size() + close.size() + 2 * name.size();
      page.resize_and_overwrite(page.size() + length, [&](char* data, std::size_t size) {
        // The fixed pieces are copied with sizes known here, so they need no call.
        char* out = data + size - length;
        std::memcpy(out, open.data(), open.size());
        out += open.size();
        std::memcpy(out, name.data(), name.size());
        out += name.size();
        std::memcpy(out, middle.data(), middle.size());
        out += middle.size();
        std::memcpy(out, name.data(), name.size());
        out += name.size();
        std::memcpy(out, close.data(), close.size());
        return size;
      });
    } else {
      link.path = std::move(entry.name);
      std::string_view target = escapeUrlPath(link, linkStorage);
      page.append("<a href=\"").append(target).append("\">");
      appendHtmlText(page, link.path);
      page.append("</a>\n");
    }
    if (page.size() >= pieceSize) {
      co_await sink.writeBody(page);
      page.clear();
    }
  }
  page.append("</pre>\n");
  co_await sink.writeBody(page);
}

}  // namespace site
