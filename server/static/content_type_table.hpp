#pragma once

// The table from file extensions to content types: sixteen built-in entries
// extended, on the first lookup, from the host's MIME database (a shared
// MIME-info glob file or, when none opens, the classic mime.types files).
// Filled once under a one-time guard; after that it never changes and is read
// without a lock. The files' formats are read by mime_database.hpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace site {

// Where the host database is looked for, in order.
struct ContentTypeSources {
  std::vector<std::string> globFiles;  // the first one that opens is the only file read
  std::vector<std::string> typeFiles;  // all that open are read, only when no glob file opens

  // The locations of a typical host.
  static ContentTypeSources host();
};

class ContentTypeTable {
 public:
  explicit ContentTypeTable(ContentTypeSources sources);
  ContentTypeTable(const ContentTypeTable&) = delete;
  ContentTypeTable& operator=(const ContentTypeTable&) = delete;

  // The type stored for an extension (".html"): the exact entry, else the
  // entry of the lower-cased extension, else empty. The first call fills the
  // table; concurrent first calls wait for that. The view stays valid for the
  // table's life.
  std::string_view typeByExtension(std::string_view extension) { return typeLineByExtension(extension).text; }
  // The same, and whether the text goes on the wire as it is, decided once
  // when the entry was stored.
  struct TypeText {
    std::string_view text;
    bool clean = false;
  };
  TypeText typeLineByExtension(std::string_view extension);

 private:
  TypeText lookUp(std::string_view extension);

  struct TextHash {
    using is_transparent = void;
    // Extensions are a few bytes long: FNV-1a, inline, costs less than the
    // library's hash of a string.
    std::size_t operator()(std::string_view text) const {
      std::uint64_t hash = 14695981039346656037u;
      for (unsigned char c : text) hash = (hash ^ c) * 1099511628211u;
      return static_cast<std::size_t>(hash);
    }
  };
  struct StoredType {
    std::string text;
    bool clean;
  };
  using TypeMap = std::unordered_map<std::string, StoredType, TextHash, std::equal_to<>>;

  void ensureLoaded();
  void loadContentTypes();
  void addGlobLine(std::string_view line);
  void addTypeFileLine(std::string_view line);
  void addHostEntry(std::string_view extension, std::string_view type);
  void putEntry(std::string_view extension, std::string type);

  ContentTypeSources sources_;
  TypeMap exact_;
  TypeMap lower_;
  std::once_flag loadOnce_;
  // Names this table in each thread's last lookup; never reused, unlike an
  // address.
  std::uint64_t serial_;
  std::atomic<bool> loaded_{false};
};

// The process-wide table over the host's database.
ContentTypeTable& hostContentTypeTable();

}  // namespace site
