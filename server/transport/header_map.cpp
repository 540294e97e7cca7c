/*
 * Checks token characters by table lookup, brings field names to canonical form and edits an
 * ordered list of header fields. Lookups scan that list from the front and compare names exactly,
 * so a name stored or asked for in another case is missed. add appends without looking for
 * duplicates, while set and remove share removeFrom, which compacts the list in place.
 */
#include "server/transport/header_map.hpp"

#include <algorithm>
#include <array>

namespace site {
namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> tokenTable = makeTokenTable();

}  // namespace

bool isTokenChar(unsigned char c) { return tokenTable[c]; }

bool isToken(std::string_view text) {
  // No early exit: names are short, and a branch-free scan is cheaper.
  bool token = !text.empty();
  for (unsigned char c : text) token &= tokenTable[c];
  return token;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  // Each character's case depends on the one before it: "content-TYPE" becomes "Content-Type".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void HeaderMap::clear() { fields_.clear(); }

// The view points into the stored value, so changing the map can invalidate it. An absent field
// and an empty value look alike here; has tells them apart.
std::string_view HeaderMap::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (sameName(f.name, name)) return f.value;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  for (const Field& f : fields_)
    if (sameName(f.name, name)) return true;
  return false;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back(Field{std::string(name), std::string(value)});
    return;
  }
  it->value.assign(value);
  // Later values of the same name go; the first keeps its place.
  removeFrom(static_cast<std::size_t>(it - fields_.begin()) + 1, name);
}

void HeaderMap::add(std::string_view name, std::string_view value) { fields_.push_back(Field{std::string(name), std::string(value)}); }

void HeaderMap::remove(std::string_view name) { removeFrom(0, name); }

void HeaderMap::removeFrom(std::size_t first, std::string_view name) {
  std::size_t kept = first;
  for (std::size_t i = first; i < fields_.size(); ++i) {
    if (sameName(fields_[i].name, name)) continue;
    // Kept fields move down over removed ones: removing A from A, B, A, C gives B, C, A, A with
    // kept at 2, and the resize drops the tail.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  fields_.resize(kept);
}

std::size_t HeaderMap::count(std::string_view name) const {
  std::size_t total = 0;
  for (const Field& f : fields_) total += sameName(f.name, name) ? 1 : 0;
  return total;
}

}  // namespace site
