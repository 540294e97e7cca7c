#pragma once

// Readers of the host's MIME database files: the line reader, the two line
// formats (shared MIME-info "globs2" and classic "mime.types"), and the rule
// that turns an entry's type into the text the table stores.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace site {

// A line, its line feed included, may be this long; longer lines are skipped.
inline constexpr std::size_t maxDatabaseLineBytes = 65536;

// Calls onLine for each line of the file (line feed and a carriage return
// before it removed; a last line without line feed counts). Returns false
// when the file cannot be opened. A read failure ends the file early, and a
// last line it cuts off is not used.
bool forEachDatabaseLine(const std::string& path, const std::function<void(std::string_view)>& onLine);

struct GlobEntry {
  std::string_view extension;  // ".ext"
  std::string_view type;       // as written
};

// weight:type:glob[:further fields]; only plain "*.ext" globs give an entry.
// Nothing for comments, short lines and other globs.
std::optional<GlobEntry> parseGlobLine(std::string_view line);

struct TypeFileLine {
  std::string_view type;                     // as written
  std::vector<std::string_view> extensions;  // without the leading "."
};

// type ext ext ... [# comment], words split at Unicode white space. Nothing
// for comment lines and lines of fewer than two words.
std::optional<TypeFileLine> parseTypeFileLine(std::string_view line);

// The type text to store for a database entry, or nothing when it does not
// parse as a media type. Text types without a charset are declared UTF-8.
std::optional<std::string> hostTypeText(std::string_view text);

}  // namespace site
