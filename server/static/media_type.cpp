/*
 * Parses a media type and its parameters, and writes single parameters back out. Parsing moves a
 * view forward: the take helpers remove what they accept from its front, and parseMediaType checks
 * what is left. A syntax error anywhere rejects the whole text, with no partial result. Both
 * directions share one token table, which decides when a value may stand without quotes.
 */
#include "server/static/media_type.hpp"

#include <algorithm>
#include <array>

#include "server/http/ascii.hpp"
#include "server/static/unicode_text.hpp"

namespace site {
namespace {

// RFC 2045 tokens: printable ASCII but for space and the tspecials. Not
// HTTP's token bytes (field_tokens.hpp): "{" and "}" belong to these.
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

// Returns an empty view and leaves the text untouched when the first byte is not a token byte;
// callers treat that as a missing token.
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
    // Taking the escaped byte here keeps it from the closing-quote test: "a\"b" yields a"b.
    if (c == '\\' && i + 1 < text.size()) c = text[++i];
    value.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// Tab is the one control byte that may stay in a quoted string; DEL and all bytes from 0x80 up
// force the extended form.
bool needsExtendedEncoding(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b >= 0x7F;
  });
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
  std::size_t semicolon = text.find(';');
  MediaType parsed{lowerCaseText(trimWhiteSpace(text.substr(0, semicolon))), {}};
  // Views parsed.type, which must not change while the checks below use it.
  std::string_view rest = parsed.type;
  // The subtype is optional but not the token after a slash: "text" passes, "text/" and "text/html
  // x" fail.
  if (takeToken(rest).empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (takeToken(rest).empty() || !rest.empty()) return std::nullopt;
  }

  // Keeps the semicolon, so each round of the loop starts at one, the first included.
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
    // Names are already lower-cased, so "Charset" and "charset" count as the same parameter.
    for (const auto& [seen, ignored] : parsed.parameters)
      if (seen == name) return std::nullopt;  // duplicate parameters are ambiguous
    parsed.parameters.emplace_back(std::move(name), std::move(*value));
    params = cursor;
  }
  return parsed;
}

// Picks the simplest form that can carry the value: utf-8 is written bare, "a b" in quotes, and a
// value with the bytes C3 A9 as %C3%A9 after the charset label. An empty value is no token and
// comes out as "".
void appendMediaTypeParameter(std::string& out, std::string_view name, std::string_view value) {
  out.append("; ").append(name);
  if (isMediaToken(value)) {
    out.append("=").append(value);
    return;
  }
  if (needsExtendedEncoding(value)) {
    // A quoted string can only carry printable ASCII: use the RFC 2231 form.
    out.append("*=utf-8''");
    for (char c : value) {
      // Unsigned, so that bytes from 0x80 up give valid indexes into the tables.
      auto b = static_cast<unsigned char>(c);
      // These three are token bytes but have a meaning of their own in the extended form, so they
      // are percent-encoded too.
      if (isTokenByte[b] && c != '*' && c != '\'' && c != '%') {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(upperHexDigits[b >> 4]);
        out.push_back(upperHexDigits[b & 0x0F]);
      }
    }
    return;
  }
  out.append("=\"");
  for (char c : value) {
    // Undone by takeValue, which drops the backslash and keeps the byte after it.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace site
