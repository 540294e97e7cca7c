/*
 * Splits an entity tag off the front of a header value, handing back the remaining text so that a
 * caller can scan on, and compares two tags strongly or weakly.
 */
#include "server/static/entity_tag.hpp"

#include "server/http/ascii.hpp"

namespace site {
namespace {

bool isEntityTagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

std::string_view withoutWeakPrefix(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

}  // namespace

std::optional<EntityTagScan> scanEntityTag(std::string_view text) {
  text = trimBlanksAndLineEnds(text);
  const std::size_t bodyStart = text.starts_with("W/") ? 2 : 0;
  // Room for both quotes is required: W/"" passes, W/" does not.
  if (text.size() < bodyStart + 2 || text[bodyStart] != '"') return std::nullopt;
  for (std::size_t i = bodyStart + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return EntityTagScan{text.substr(0, i + 1), text.substr(i + 1)};
    if (!isEntityTagChar(c)) return std::nullopt;
  }
  return std::nullopt;
}

bool matchesStrongly(std::string_view tag, std::string_view responseTag) {
  // The tags are equal here, so one test covers both: W/"a" does not match even itself.
  return tag == responseTag && tag.starts_with('"');
}

bool matchesWeakly(std::string_view tag, std::string_view responseTag) {
  return withoutWeakPrefix(tag) == withoutWeakPrefix(responseTag);
}

}  // namespace site
