#include "server/static/content_type_table.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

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

// A line, its line feed included, may be this long; longer lines are skipped.
constexpr std::size_t maxLineBytes = 65536;

// ---- UTF-8 ----------------------------------------------------------------

struct DecodedChar {
  char32_t codePoint;
  std::size_t length;  // 0 when the bytes at the position are not valid UTF-8
};

DecodedChar decodeUtf8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t codePoint;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate) return {0, 0};
  return {codePoint, length};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Case mapping must not depend on the process locale, which nobody sets.
locale_t unicodeLocale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t made = ::newlocale(LC_CTYPE_MASK, name, locale_t{})) return made;
    return locale_t{};
  }();
  return locale;
}

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  locale_t locale = unicodeLocale();
  if (locale == locale_t{}) return c;
  auto lowered = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
  bool valid = lowered <= 0x10FFFF && !(lowered >= 0xD800 && lowered <= 0xDFFF);
  return valid ? lowered : c;
}

bool hasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Length of the Unicode white-space character at i, or 0.
std::size_t whiteSpaceLengthAt(std::string_view text, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  DecodedChar decoded = decodeUtf8(text, i);
  char32_t cp = decoded.codePoint;
  bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return decoded.length != 0 && space ? decoded.length : 0;
}

std::string_view skipWhiteSpace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (std::size_t n = whiteSpaceLengthAt(text, i)) i += n;
    else break;
  return text.substr(i);
}

std::string_view trimWhiteSpace(std::string_view text) {
  text = skipWhiteSpace(text);
  // Scan forwards to find where the trailing white space begins; UTF-8 cannot
  // be decoded backwards reliably when it may be invalid.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = whiteSpaceLengthAt(text, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

// ---- Media types (RFC 2045 tokens and parameters) -------------------------

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = 0x21; c <= 0x7E; ++c) table[c] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?=")) table[static_cast<unsigned char>(c)] = false;
  return table;
}
constexpr std::array<bool, 256> isTokenByte = makeTokenTable();

bool isMediaToken(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return isTokenByte[static_cast<unsigned char>(c)]; });
}

std::string_view takeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenByte[static_cast<unsigned char>(text[n])]) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A token or a quoted string (backslash quotes the next byte). Empty optional
// when neither is there.
std::optional<std::string> takeValue(std::string_view& text) {
  if (text.empty() || text.front() != '"') {
    std::string_view token = takeToken(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < text.size()) c = text[++i];
    value.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

struct MediaType {
  std::string type;  // lower-cased "major" or "major/minor"
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower-cased
};

std::optional<MediaType> parseMediaType(std::string_view text) {
  std::size_t semicolon = text.find(';');
  MediaType parsed{lowerCaseText(trimWhiteSpace(text.substr(0, semicolon))), {}};
  std::string_view rest = parsed.type;
  if (takeToken(rest).empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (takeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }

  std::string_view params = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);
  while (true) {
    params = skipWhiteSpace(params);
    if (params.empty()) break;
    if (params.front() != ';') return std::nullopt;
    std::string_view afterSemicolon = skipWhiteSpace(params.substr(1));
    std::string_view cursor = afterSemicolon;
    std::string name = lowerCaseText(takeToken(cursor));
    if (name.empty()) {
      if (afterSemicolon.empty()) break;  // a trailing ";"
      return std::nullopt;
    }
    cursor = skipWhiteSpace(cursor);
    if (cursor.empty() || cursor.front() != '=') return std::nullopt;
    cursor = skipWhiteSpace(cursor.substr(1));
    std::optional<std::string> value = takeValue(cursor);
    if (!value) return std::nullopt;
    for (const auto& [seen, ignored] : parsed.parameters)
      if (seen == name) return std::nullopt;  // duplicate parameters are ambiguous
    parsed.parameters.emplace_back(std::move(name), std::move(*value));
    params = cursor;
  }
  return parsed;
}

bool needsExtendedEncoding(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b >= 0x7F;
  });
}

void appendParameter(std::string& out, std::string_view name, std::string_view value) {
  out.append("; ").append(name);
  if (isMediaToken(value)) {
    out.append("=").append(value);
    return;
  }
  if (needsExtendedEncoding(value)) {
    // A quoted string can only carry printable ASCII: use the RFC 2231 form.
    static constexpr char hex[] = "0123456789ABCDEF";
    out.append("*=utf-8''");
    for (char c : value) {
      auto b = static_cast<unsigned char>(c);
      if (isTokenByte[b] && c != '*' && c != '\'' && c != '%') {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
      }
    }
    return;
  }
  out.append("=\"");
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// The type text to store for a host database entry, or nothing when it does
// not parse. Text types without a charset are declared UTF-8.
std::optional<std::string> hostTypeText(std::string_view text) {
  std::optional<MediaType> parsed = parseMediaType(text);
  if (!parsed) return std::nullopt;
  if (!text.starts_with("text/")) return std::string(text);
  auto& params = parsed->parameters;
  auto charset = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "charset"; });
  if (charset != params.end() && !charset->second.empty()) return std::string(text);
  if (charset != params.end()) charset->second = "utf-8";
  else params.emplace_back("charset", "utf-8");
  std::sort(params.begin(), params.end());
  std::string out = parsed->type;
  for (const auto& [name, value] : params) appendParameter(out, name, value);
  return out;
}

// ---- Database files -------------------------------------------------------

// Calls onLine for each line of the file (line feed and a carriage return
// before it removed; a last line without line feed counts). Returns false
// when the file cannot be opened. A read failure ends the file early.
template <typename OnLine>
bool forEachLine(const std::string& path, OnLine&& onLine) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buffer(maxLineBytes, '\0');
  std::size_t held = 0;      // bytes of the current, unfinished line
  bool skipping = false;     // inside a line that outgrew the buffer
  bool failed = false;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  while (true) {
    ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;  // keep what was read; a cut-off last line is not used
    if (got <= 0) break;
    std::string_view data(buffer.data(), held + static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t lf = data.find('\n', held); lf != std::string_view::npos; lf = data.find('\n', start)) {
      if (!skipping) emit(data.substr(start, lf - start));
      skipping = false;
      start = lf + 1;
    }
    held = data.size() - start;
    if (held == buffer.size()) {
      skipping = true;  // no line feed within the allowance: drop this line
      held = 0;
    } else if (start > 0) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                buffer.begin() + static_cast<std::ptrdiff_t>(start + held), buffer.begin());
    }
    if (skipping) held = 0;
  }
  if (held > 0 && !skipping && !failed) emit(std::string_view(buffer.data(), held));
  ::close(fd);
  return true;
}

}  // namespace

ContentTypeSources ContentTypeSources::host() {
  return {
      .globFiles = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .typeFiles = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                    "/etc/httpd/conf/mime.types"},
  };
}

std::string lowerCaseText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!hasNonAscii(text)) {
    for (char c : text) out.push_back(lowerAscii(c));
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    DecodedChar decoded = decodeUtf8(text, i);
    if (decoded.length == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    appendUtf8(out, lowerCodePoint(decoded.codePoint));
    i += decoded.length;
  }
  return out;
}

ContentTypeTable::ContentTypeTable(ContentTypeSources sources) : sources_(std::move(sources)) {}

std::string_view ContentTypeTable::typeByExtension(std::string_view extension) {
  ensureLoaded();
  if (auto found = exact_.find(extension); found != exact_.end()) return found->second;

  // Most lookups are short ASCII extensions: lower-case them on the stack.
  std::array<char, 32> small;
  std::string large;
  std::string_view lowered;
  if (extension.size() <= small.size() && !hasNonAscii(extension)) {
    std::transform(extension.begin(), extension.end(), small.begin(), lowerAscii);
    lowered = std::string_view(small.data(), extension.size());
  } else {
    large = lowerCaseText(extension);
    lowered = large;
  }
  if (auto found = lower_.find(lowered); found != lower_.end()) return found->second;
  return {};
}

void ContentTypeTable::ensureLoaded() {
  if (loaded_.load(std::memory_order_acquire)) return;
  std::call_once(loadOnce_, [this] {
    loadContentTypes();
    loaded_.store(true, std::memory_order_release);
  });
}

void ContentTypeTable::loadContentTypes() {
  for (const BuiltInType& entry : builtInTypes) putEntry(entry.extension, std::string(entry.type));

  for (const std::string& path : sources_.globFiles)
    if (forEachLine(path, [this](std::string_view line) { addGlobLine(line); })) return;

  for (const std::string& path : sources_.typeFiles)
    forEachLine(path, [this](std::string_view line) { addTypeFileLine(line); });
}

// weight:type:glob[:further fields]; only plain "*.ext" globs are used, and
// the first entry for an extension (built-in ones included) wins.
void ContentTypeTable::addGlobLine(std::string_view line) {
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  for (std::size_t start = 0; count < fields.size(); ++count) {
    std::size_t colon = line.find(':', start);
    fields[count] = line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) {
      ++count;
      break;
    }
    start = colon + 1;
  }
  if (count < 3) return;
  auto [weight, type, glob] = fields;
  if (weight.empty() || weight.front() == '#') return;
  if (glob.size() < 3 || !glob.starts_with("*.")) return;
  std::string_view extension = glob.substr(1);
  if (extension.find_first_of("?*[") != std::string_view::npos) return;
  if (exact_.contains(extension)) return;
  addHostEntry(extension, type);
}

// type ext ext ... [# comment]; each entry replaces an earlier one.
void ContentTypeTable::addTypeFileLine(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t n = whiteSpaceLengthAt(line, i)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < line.size() && whiteSpaceLengthAt(line, i) == 0) ++i;
    words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || words.front().front() == '#') return;
  std::string extension;
  for (std::size_t k = 1; k < words.size() && words[k].front() != '#'; ++k) {
    extension.assign(".").append(words[k]);
    addHostEntry(extension, words.front());
  }
}

void ContentTypeTable::addHostEntry(std::string_view extension, std::string_view type) {
  if (std::optional<std::string> stored = hostTypeText(type)) putEntry(extension, std::move(*stored));
}

void ContentTypeTable::putEntry(std::string_view extension, std::string type) {
  lower_.insert_or_assign(lowerCaseText(extension), type);
  exact_.insert_or_assign(std::string(extension), std::move(type));
}

ContentTypeTable& hostContentTypeTable() {
  // Never destroyed: detached connection tasks may still look types up at exit.
  static ContentTypeTable* const table = new ContentTypeTable(ContentTypeSources::host());
  return *table;
}

}  // namespace site
