/*
 * Answers which content type belongs to a file extension, through three steps: the calling
 * thread's remembered last answer, the map of extensions as spelled, then the map of lower-cased
 * ones. A lookup that gets past the first step makes sure the maps are filled before it reads
 * them. Every entry, built-in or from the host, is stored through putEntry, which writes both maps
 * together. Answers are views into the maps' strings, so they rely on no entry changing after the
 * fill.
 */
#include "server/static/content_type_table.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "server/http/ascii.hpp"
#include "server/http/header_map.hpp"
#include "server/static/mime_database.hpp"
#include "server/static/unicode_text.hpp"

namespace site {
namespace {

struct BuiltInType {
  std::string_view extension;
  std::string_view type;
};

// Always present, and win over glob-file lines for the same extension.
constexpr std::array builtInTypes = {
    BuiltInType{".avif", "image/avif"},
    BuiltInType{".css", "text/css; charset=utf-8"},
    BuiltInType{".gif", "image/gif"},
    BuiltInType{".htm", "text/html; charset=utf-8"},
    BuiltInType{".html", "text/html; charset=utf-8"},
    BuiltInType{".jpeg", "image/jpeg"},
    BuiltInType{".jpg", "image/jpeg"},
    BuiltInType{".js", "text/javascript; charset=utf-8"},
    BuiltInType{".json", "application/json"},
    BuiltInType{".mjs", "text/javascript; charset=utf-8"},
    BuiltInType{".pdf", "application/pdf"},
    BuiltInType{".png", "image/png"},
    BuiltInType{".svg", "image/svg+xml"},
    BuiltInType{".wasm", "application/wasm"},
    BuiltInType{".webp", "image/webp"},
    BuiltInType{".xml", "text/xml; charset=utf-8"},
};

}  // namespace

ContentTypeSources ContentTypeSources::host() {
  return {
      .globFiles = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .typeFiles = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                    "/etc/httpd/conf/mime.types"},
  };
}

namespace {

// Starts at 1 so that the 0 in a fresh LastLookup matches no table. Relaxed order is enough, since
// only distinct numbers matter.
std::atomic<std::uint64_t> nextTableSerial{1};

// Each thread's last lookup: a worker asks for the same few extensions over
// and over, and a filled table never changes.
struct LastLookup {
  std::uint64_t table = 0;
  std::size_t size = 0;
  std::array<char, 16> extension{};
  ContentTypeTable::TypeText type;
};
thread_local LastLookup lastLookup;

}  // namespace

ContentTypeTable::ContentTypeTable(ContentTypeSources sources)
    : sources_(std::move(sources)), serial_(nextTableSerial.fetch_add(1, std::memory_order_relaxed)) {}

ContentTypeTable::TypeText ContentTypeTable::typeLineByExtension(std::string_view extension) {
  LastLookup& last = lastLookup;
  // The serial is compared first: a remembered view into another table is never returned, even if
  // that table is gone. Equal sizes also keep the comparison inside the 16-byte array.
  if (last.table == serial_ && last.size == extension.size() &&
      std::equal(extension.begin(), extension.end(), last.extension.begin()))
    return last.type;
  const TypeText type = lookUp(extension);
  // A longer extension is not remembered and leaves the previous answer in place. Misses are
  // remembered too, as an empty text.
  if (extension.size() <= last.extension.size()) {
    last.table = serial_;
    last.size = extension.size();
    std::copy(extension.begin(), extension.end(), last.extension.begin());
    last.type = type;
  }
  return type;
}

ContentTypeTable::TypeText ContentTypeTable::lookUp(std::string_view extension) {
  ensureLoaded();
  if (auto found = exact_.find(extension); found != exact_.end()) return {found->second.text, found->second.clean};

  // Most lookups are short ASCII extensions: lower-case them on the stack.
  std::array<char, 32> small;
  // Declared outside the branch because `lowered` may point into it until the search below.
  std::string large;
  std::string_view lowered;
  if (extension.size() <= small.size() && !hasNonAscii(extension)) {
    std::transform(extension.begin(), extension.end(), small.begin(), lowerAscii);
    lowered = std::string_view(small.data(), extension.size());
  } else {
    large = lowerCaseText(extension);
    lowered = large;
  }
  // ".HTML" misses the exact map, becomes ".html" here and finds the built-in entry.
  if (auto found = lower_.find(lowered); found != lower_.end()) return {found->second.text, found->second.clean};
  return {};
}

void ContentTypeTable::ensureLoaded() {
  // Pairs with the release store below: a thread that reads true also sees the filled maps and
  // skips call_once.
  if (loaded_.load(std::memory_order_acquire)) return;
  std::call_once(loadOnce_, [this] {
    loadContentTypes();
    // Set last, after both maps are complete. If loading throws, the flag stays false and the next
    // lookup tries again.
    loaded_.store(true, std::memory_order_release);
  });
}

void ContentTypeTable::loadContentTypes() {
  for (const BuiltInType& entry : builtInTypes) putEntry(entry.extension, std::string(entry.type));

  // Opening is what counts: a glob file without one usable line still ends the search.
  for (const std::string& path : sources_.globFiles)
    if (forEachDatabaseLine(path, [this](std::string_view line) { addGlobLine(line); })) return;

  // Files that do not open are passed over. Later files override earlier ones, and built-in
  // entries too.
  for (const std::string& path : sources_.typeFiles)
    forEachDatabaseLine(path, [this](std::string_view line) { addTypeFileLine(line); });
}

// The first entry for an extension (built-in ones included) wins.
void ContentTypeTable::addGlobLine(std::string_view line) {
  std::optional<GlobEntry> entry = parseGlobLine(line);
  if (!entry || exact_.contains(entry->extension)) return;
  addHostEntry(entry->extension, entry->type);
}

// Each entry replaces an earlier one.
void ContentTypeTable::addTypeFileLine(std::string_view line) {
  std::optional<TypeFileLine> parsed = parseTypeFileLine(line);
  if (!parsed) return;
  std::string extension(".");
  for (std::string_view word : parsed->extensions) {
    extension.resize(1);  // keeps the "."
    extension.append(word);
    addHostEntry(extension, parsed->type);
  }
}

void ContentTypeTable::addHostEntry(std::string_view extension, std::string_view type) {
  // A type that does not parse stores nothing, so an entry already held for the extension stays.
  if (std::optional<std::string> stored = hostTypeText(type)) putEntry(extension, std::move(*stored));
}

void ContentTypeTable::putEntry(std::string_view extension, std::string type) {
  const bool clean = fieldValueIsClean(type);
  // Spellings that differ only in case share one entry here, and the last one stored is kept. The
  // type is copied here because the next line moves it away.
  lower_.insert_or_assign(lowerCaseText(extension), StoredType{type, clean});
  exact_.insert_or_assign(std::string(extension), StoredType{std::move(type), clean});
}

ContentTypeTable& hostContentTypeTable() {
  // Never destroyed: detached connection tasks may still look types up at exit.
  static ContentTypeTable* const table = new ContentTypeTable(ContentTypeSources::host());
  return *table;
}

}  // namespace site
