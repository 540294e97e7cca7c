#include "server/http/header_map.hpp"

#include <algorithm>
#include <array>

#include "server/http/short_copy.hpp"

namespace site {

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (canonicalFieldName(name, out.data()) != FieldNameForm::token) out.assign(name);
  return out;
}

namespace {

// Byte order of names; most differ in their first byte, which decides
// without comparing the rest.
bool nameBefore(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.size() < b.size();
  if (a.front() != b.front()) return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  return a < b;
}

}  // namespace

void HeaderMap::append(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) addSpare();
  if (size_ != 0 && inNameOrder_) inNameOrder_ = !nameBefore(name, fields_[size_ - 1].name);
  Field& field = fields_[size_++];
  assignText(field.name, name);
  assignText(field.value, value);
  field.clean = false;
}

bool fieldValueIsClean(std::string_view value) {
  if (value.empty()) return true;
  if (isBlankOrLineEnd(value.front()) || isBlankOrLineEnd(value.back())) return false;
  // A word with no byte below 0x20 holds no line break.
  return everyWordPasses(
      value, [](std::uint64_t word) { return bytesBelow0x20(word); },
      // A plain loop: find_first_of would call memchr once for every byte.
      [](std::string_view bytes) {
        for (char c : bytes)
          if (c == '\r' || c == '\n') return false;
        return true;
      });
}

void HeaderMap::setClean(KnownFieldName name, CleanFieldValue value) {
  for (std::size_t i = 0; i < size_; ++i) {
    Field& field = fields_[i];
    if (!sameName(field.name, name.text())) continue;
    field.value.assign(value.text());
    field.clean = true;
    removeFrom(i + 1, name.text());
    return;
  }
  addClean(name, value);
}

void HeaderMap::addClean(KnownFieldName name, CleanFieldValue value) {
  append(name.text(), value.text());
  fields_[size_ - 1].clean = true;
}

std::size_t HeaderMap::retainedBytes() const {
  std::size_t total = fields_.capacity() * sizeof(Field);
  for (const Field& field : fields_) total += field.name.capacity() + field.value.capacity();
  return total;
}

std::string_view HeaderMap::get(std::string_view name) const {
  for (const Field& f : fields())
    if (sameName(f.name, name)) return f.value;
  return {};
}

bool HeaderMap::has(std::string_view name) const {
  for (const Field& f : fields())
    if (sameName(f.name, name)) return true;
  return false;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].name, name)) return replaceAt(i, name, value);
  }
  append(name, value);
}

// Out of line: most fields are set once, and the common way stays small.
void HeaderMap::replaceAt(std::size_t index, std::string_view name, std::string_view value) {
  assignText(fields_[index].value, value);
  fields_[index].clean = false;
  // Later values of the same name go; the first keeps its place.
  removeFrom(index + 1, name);
}

void HeaderMap::add(std::string_view name, std::string_view value) { append(name, value); }

void HeaderMap::addSpare() { fields_.emplace_back(); }

void HeaderMap::remove(std::string_view name) { removeFrom(0, name); }

void HeaderMap::removeLater(std::string_view name) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (sameName(fields_[i].name, name)) {
      removeFrom(i + 1, name);
      return;
    }
  }
}

void HeaderMap::removeFrom(std::size_t first, std::string_view name) {
  if (first >= size_) return;
  std::size_t kept = first;
  for (std::size_t i = first; i < size_; ++i) {
    if (sameName(fields_[i].name, name)) continue;
    // The removed field's strings move behind the map, to be reused.
    if (kept != i) swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

std::size_t HeaderMap::count(std::string_view name) const {
  std::size_t total = 0;
  for (const Field& f : fields()) total += sameName(f.name, name) ? 1 : 0;
  return total;
}

}  // namespace site
