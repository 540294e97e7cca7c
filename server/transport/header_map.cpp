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
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return tokenTable[static_cast<unsigned char>(c)]; });
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view HeaderMap::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (f.name == name) return f.value;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
  if (it == fields_.end()) {
    fields_.push_back(Field{std::string(name), std::string(value)});
    return;
  }
  it->value.assign(value);
  // Later values of the same name go; the first keeps its place.
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return f.name == name; }),
                fields_.end());
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void HeaderMap::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; }),
                fields_.end());
}

std::size_t HeaderMap::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; }));
}

}  // namespace site
