#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "server/http/url_parts.hpp"
#include "server/http/header_map.hpp"

namespace site {

// The request fields the server itself reads. The parser notes where each
// sits, so that reading one does not search the field list.
enum class RequestField : unsigned char {
  connection,
  contentLength,
  transferEncoding,
  expect,
  range,
  trailer,
  ifMatch,
  ifNoneMatch,
  ifModifiedSince,
  ifUnmodifiedSince,
  ifRange,
  none,
};
inline constexpr std::size_t requestFieldCount = static_cast<std::size_t>(RequestField::none);

constexpr std::string_view requestFieldName(RequestField field) {
  constexpr std::array<std::string_view, requestFieldCount + 1> names{
      "Connection", "Content-Length",    "Transfer-Encoding",   "Expect",   "Range", "Trailer", "If-Match",
      "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", ""};
  return names[static_cast<std::size_t>(field)];
}

// Which of those a canonical name is, by its length and then its bytes.
inline RequestField requestFieldOf(std::string_view name) {
  auto is = [&](std::string_view known) { return std::memcmp(name.data(), known.data(), known.size()) == 0; };
  switch (name.size()) {
    case 5: return is("Range") ? RequestField::range : RequestField::none;
    case 6: return is("Expect") ? RequestField::expect : RequestField::none;
    case 7: return is("Trailer") ? RequestField::trailer : RequestField::none;
    case 8:
      if (is("If-Match")) return RequestField::ifMatch;
      return is("If-Range") ? RequestField::ifRange : RequestField::none;
    case 10: return is("Connection") ? RequestField::connection : RequestField::none;
    case 13: return is("If-None-Match") ? RequestField::ifNoneMatch : RequestField::none;
    case 14: return is("Content-Length") ? RequestField::contentLength : RequestField::none;
    case 17:
      if (is("Transfer-Encoding")) return RequestField::transferEncoding;
      return is("If-Modified-Since") ? RequestField::ifModifiedSince : RequestField::none;
    case 19: return is("If-Unmodified-Since") ? RequestField::ifUnmodifiedSince : RequestField::none;
    default: return RequestField::none;
  }
}

// Where the fields of RequestField sit in a header map: the index of the
// first line of each plus one (0 when absent), and how many lines it has.
struct RequestFieldIndex {
  std::array<std::uint32_t, requestFieldCount> first{};
  std::array<std::uint32_t, requestFieldCount> lines{};
  bool valid = false;  // false: not made for this map, search it instead

  void clear() { *this = RequestFieldIndex{}; }
  void note(RequestField field, std::size_t position) {
    const auto at = static_cast<std::size_t>(field);
    if (lines[at]++ == 0) first[at] = static_cast<std::uint32_t>(position + 1);
  }
  // Made anew from the map's names.
  void rebuild(const HeaderMap& header) {
    clear();
    std::span<const HeaderMap::Field> fields = header.fields();
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (RequestField field = requestFieldOf(fields[i].name); field != RequestField::none) note(field, i);
    valid = true;
  }
};

// One request as the connection layer read it. Handlers only read it, except
// that the static handler may normalise `url.path`.
struct IncomingRequest {
  std::string method;      // case-sensitive token
  std::string target;      // as sent
  UrlParts url;
  int protoMajor = 1;
  int protoMinor = 1;
  HeaderMap header;        // canonical names, values in order received, no "Host"
  std::string host;
  std::int64_t contentLength = -1;  // declared body length; -1 when none
  bool chunked = false;
  bool close = false;      // close intent
  std::string remoteAddr;  // "1.2.3.4:5678" or "[::1]:5678"
  // Set by the parser; a request put together by hand has none, and its
  // fields are searched by name.
  RequestFieldIndex fieldIndex;

  // First value of the field, or empty when it is absent.
  std::string_view field(RequestField which) const {
    if (!fieldIndex.valid) return header.get(requestFieldName(which));
    const std::uint32_t at = fieldIndex.first[static_cast<std::size_t>(which)];
    return at == 0 ? std::string_view() : std::string_view(header.fields()[at - 1].value);
  }
  // Lines of the field, or npos when that is not known without a search.
  std::size_t fieldLines(RequestField which) const {
    return fieldIndex.valid ? fieldIndex.lines[static_cast<std::size_t>(which)] : std::string_view::npos;
  }

  // Through string_view, which compares sizes first: the string's own
  // comparison with a literal compares bytes every time.
  bool hasMethod(std::string_view name) const { return std::string_view(method) == name; }

  bool atLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

}  // namespace site
