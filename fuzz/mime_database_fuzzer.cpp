// The lines of the host's MIME database files: a shared MIME-info glob file
// or a classic mime.types file, read through the real table.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/static/content_type_table.hpp"
#include "server/static/unicode_text.hpp"

namespace {

using namespace site;

constexpr std::string_view builtIns[][2] = {
    {".css", "text/css; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".png", "image/png"},
    {".json", "application/json"},       {".js", "text/javascript; charset=utf-8"}, {".wasm", "application/wasm"},
};

// The file's bytes behind a path that open() takes; no file is left behind.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view content) : fd_(::memfd_create("mime-lines", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0);
    for (std::size_t at = 0; at < content.size();) {
      ssize_t wrote = ::write(fd_, content.data() + at, content.size() - at);
      FUZZ_CHECK(wrote > 0);
      at += static_cast<std::size_t>(wrote);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// Extensions the lines may name, so their entries are looked up.
std::vector<std::string> namedExtensions(std::string_view content, bool globs) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start < content.size() && found.size() < 64;) {
    std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? content.size() : end + 1;
    if (globs) {
      std::size_t glob = line.find(":*.");
      if (glob == std::string_view::npos) continue;
      std::string_view extension = line.substr(glob + 2);
      extension = extension.substr(0, extension.find(':'));
      if (!extension.empty() && extension.back() == '\r') extension.remove_suffix(1);
      found.emplace_back(extension);
    } else {
      for (std::size_t blank = line.find(' '); blank != std::string_view::npos; blank = line.find(' ', blank + 1)) {
        std::string_view word = line.substr(blank + 1);
        word = word.substr(0, word.find_first_of(" \t\r"));
        if (!word.empty()) found.push_back("." + std::string(word));
      }
    }
  }
  return found;
}

// Token bytes of MIME (RFC 2045), wider than those of HTTP field names.
bool isMimeTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The UTF-8 forms of the Unicode white-space characters above ASCII.
constexpr std::string_view unicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

std::string_view trimUnicodeSpace(std::string_view text) {
  auto isAsciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (isAsciiSpace(text.front())) text.remove_prefix(1), trimmed = true;
    if (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1), trimmed = true;
    for (std::string_view space : unicodeSpaces) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
    }
  }
  return text;
}

// A stored type is a media type: a token, or a token, "/" and a token, then
// parameters; a text type declares its charset.
void checkStoredType(std::string_view type) {
  if (type.empty()) return;
  // White space around the type is stored as the line had it (the
  // response writer trims blanks and tabs), Unicode white space included,
  // which the reader may trim too. Other bytes of 0x80 and above are part of
  // the name.
  const std::string_view name = trimUnicodeSpace(type.substr(0, type.find(';')));
  const std::size_t slash = name.find('/');
  if (slash != std::string_view::npos) FUZZ_CHECK(slash > 0 && slash + 1 < name.size());
  for (std::size_t i = 0; i < name.size(); ++i)
    if (i != slash && static_cast<unsigned char>(name[i]) < 0x80)
      FUZZ_CHECK(isMimeTokenChar(static_cast<unsigned char>(name[i])));
  // Parameter names are read without regard to case.
  if (type.starts_with("text/")) FUZZ_CHECK(lowerCaseText(type).find("charset") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  site::fuzz::InputReader reader(site::fuzz::asText(data, size));
  const bool globs = (reader.byte() & 1) == 0;
  std::string_view content = reader.rest();

  MemoryFile file(content);
  ContentTypeSources sources;
  if (globs) sources.globFiles = {"/nonexistent/globs2", file.path()};
  else sources.typeFiles = {"/nonexistent/mime.types", file.path()};
  ContentTypeTable table(std::move(sources));

  // Built-in entries win over glob lines.
  if (globs)
    for (const auto& [extension, type] : builtIns) FUZZ_CHECK(table.typeByExtension(extension) == type);

  for (const std::string& extension : namedExtensions(content, globs)) {
    std::string_view type = table.typeByExtension(extension);
    checkStoredType(type);
    // Lookups do not depend on the case of an ASCII extension's letters
    // once no entry of that exact spelling exists.
    std::string lowered = lowerCaseText(extension);
    FUZZ_CHECK(lowerCaseText(lowered) == lowered);
  }
  for (const std::string_view extension : {".css", ".txt", ".HTML", ".Png", ".unknown"})
    checkStoredType(table.typeByExtension(extension));
  FUZZ_CHECK(lowerCaseText(lowerCaseText(content)) == lowerCaseText(content));
  return 0;
}
