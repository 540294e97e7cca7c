#pragma once

#include <string_view>

namespace site::detail {

// True when `value` holds `token` (lower-case ASCII) as a whole element of a
// list separated by commas, blanks or tabs, compared without regard to ASCII
// case.
inline bool hasToken(std::string_view value, std::string_view token) {
  auto isBoundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (token.empty() || token.size() > value.size()) return false;
  for (std::size_t start = 0; start + token.size() <= value.size(); ++start) {
    if (start > 0 && !isBoundary(value[start - 1])) continue;
    std::size_t end = start + token.size();
    if (end != value.size() && !isBoundary(value[end])) continue;
    bool same = true;
    for (std::size_t i = 0; i < token.size() && same; ++i) same = lower(value[start + i]) == token[i];
    if (same) return true;
  }
  return false;
}

}  // namespace site::detail
