#include "server/static/directory_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <array>
#include <vector>

#include "server/logging/plain_logger.hpp"
#include "server/routing/url_parts.hpp"
#include "server/static/content_delivery.hpp"

namespace site {

namespace {

// Byte-order comparison as unsigned bytes (a prefix sorts first), eight
// bytes at a time: names in one directory often share long prefixes, and
// the sort is most of the listing's own work.
bool bytesBefore(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < common; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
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
asio::awaitable<void> listDirectory(ResponseSink& sink, IncomingRequest& request, SiteFile& directory,
                                    const FileFacts& facts) {
  // Answered before reading, so a 304 comes even for an unreadable directory.
  if (evaluateIfModifiedSince(request, facts.modTime) == ConditionOutcome::fails) {
    sendNotModified(sink);
    co_return;
  }
  putLastModified(sink, facts.modTime);

  auto entries = directory.readAllEntries();
  if (!entries) {
    std::string line = "http: error reading directory: ";
    line.append(entries.error().text);
    plainLogger().logLine(line);
    co_await sendPlainError(sink, "Error reading directory", 500);
    co_return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return bytesBefore(a.name, b.name); });

  sink.header().set("Content-Type", "text/html; charset=utf-8");

  std::string page;
  page.reserve(pieceSize + 1024);
  page.append("<pre>\n");
  UrlParts link;
  std::string linkStorage;
  for (DirectoryEntry& entry : *entries) {
    if (entry.isDirectory) entry.name.push_back('/');
    link.path = std::move(entry.name);
    std::string_view target = escapeUrlPath(link, linkStorage);
    page.append("<a href=\"").append(target).append("\">");
    appendHtmlText(page, link.path);
    page.append("</a>\n");
    if (page.size() >= pieceSize) {
      co_await sink.writeBody(page);
      page.clear();
    }
  }
  page.append("</pre>\n");
  co_await sink.writeBody(page);
}

}  // namespace site
