#pragma once

// Entity tags as they appear in If-Match, If-None-Match and If-Range:
//   entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE
//   etagc      = %x21 / %x23-7E / %x80-FF

#include <optional>
#include <string_view>

namespace site {

struct EntityTagScan {
  std::string_view tag;   // "W/" (when weak) and both quotes included
  std::string_view rest;  // the text after the tag
};

// The tag at the front of `text` once blanks (space, tab, CR, LF) are stripped
// from both ends, or nothing when the text does not start with a whole tag.
std::optional<EntityTagScan> scanEntityTag(std::string_view text);

// Equal byte for byte, and not weak.
bool matchesStrongly(std::string_view tag, std::string_view responseTag);
// Equal once a leading "W/" is dropped from each.
bool matchesWeakly(std::string_view tag, std::string_view responseTag);

}  // namespace site
