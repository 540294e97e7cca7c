#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/ascii.hpp"
#include "server/http/field_tokens.hpp"

namespace site {

// Canonical field-name form: first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name that is not a token is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether a field value goes on the wire as it is: no line break in it and
// no blank, tab or line end at either end.
bool fieldValueIsClean(std::string_view value);

// A field name fixed in the code, checked while compiling: a canonical token.
class KnownFieldName {
 public:
  template <std::size_t size>
  consteval KnownFieldName(const char (&text)[size]) : text_(text, size - 1) {
    if (!isToken(text_)) throw "a field name is a token";
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const bool upper = text_[i] >= 'A' && text_[i] <= 'Z', lower = text_[i] >= 'a' && text_[i] <= 'z';
      const bool starts = i == 0 || text_[i - 1] == '-';
      if ((starts && lower) || (!starts && upper)) throw "a field name is canonical";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A field value that needs no cleaning on the wire: a literal, checked
// while compiling, or text the server formatted itself.
class CleanFieldValue {
 public:
  template <std::size_t size>
  consteval CleanFieldValue(const char (&text)[size]) : text_(text, size - 1) {
    for (char c : text_)
      if (c == '\r' || c == '\n') throw "a clean value holds no line break";
    if (!text_.empty() && (isBlankOrLineEnd(text_.front()) || isBlankOrLineEnd(text_.back())))
      throw "a clean value has no blank at either end";
  }
  // Digits, dates and the like, which the server wrote, or text it checked
  // once with fieldValueIsClean.
  static CleanFieldValue formatted(std::string_view text) { return CleanFieldValue(text, 0); }
  std::string_view text() const { return text_; }

 private:
  constexpr CleanFieldValue(std::string_view text, int) : text_(text) {}
  std::string_view text_;
};

// Ordered multi-map of header fields. A name with several values appears once
// per value, in the order the values were added. Names are compared exactly:
// callers pass canonical names.
//
// Removed fields keep their strings for the fields that come next, so a map
// that is filled again and again (a connection's requests, a worker's
// responses) stops allocating once its strings have grown.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
    // Set through setClean or addClean: the name is a token and the value
    // needs no cleaning, so a head writes them as they are.
    bool clean = false;

    // Member by member: cheaper than the generic swap's three moves.
    friend void swap(Field& a, Field& b) noexcept {
      a.name.swap(b.name);
      a.value.swap(b.value);
      std::swap(a.clean, b.clean);
    }
  };

  HeaderMap() = default;
  HeaderMap(const HeaderMap&) = default;
  HeaderMap& operator=(const HeaderMap&) = default;
  HeaderMap(HeaderMap&& other) noexcept
      : fields_(std::move(other.fields_)),
        size_(std::exchange(other.size_, 0)),
        inNameOrder_(std::exchange(other.inNameOrder_, true)),
        cleanMarksHold_(std::exchange(other.cleanMarksHold_, true)) {
    other.fields_.clear();
  }
  HeaderMap& operator=(HeaderMap&& other) noexcept {
    if (this != &other) {
      fields_ = std::move(other.fields_);
      size_ = std::exchange(other.size_, 0);
      inNameOrder_ = std::exchange(other.inNameOrder_, true);
      cleanMarksHold_ = std::exchange(other.cleanMarksHold_, true);
      other.fields_.clear();
    }
    return *this;
  }

  // First value of the field, or empty when the field is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Keeps the first field of this name and removes the others.
  void removeLater(std::string_view name);
  std::size_t count(std::string_view name) const;
  // What the server sets itself: set and add with a name and a value known
  // clean, which a head writes without checking them. addClean is for a
  // field known to be absent: nothing is searched.
  void setClean(KnownFieldName name, CleanFieldValue value);
  void addClean(KnownFieldName name, CleanFieldValue value);
  // Whether the fields stand in byte order of their names (values of one
  // name in the order they were added), so that a head need not sort them.
  bool inNameOrder() const { return inNameOrder_; }
  // Whether each field's clean mark can be relied on: not after the fields
  // were handed out for changing.
  bool cleanMarksHold() const { return cleanMarksHold_; }
  void clear() {
    size_ = 0;
    inNameOrder_ = true;
    cleanMarksHold_ = true;
  }
  bool empty() const { return size_ == 0; }

  std::span<const Field> fields() const { return {fields_.data(), size_}; }
  std::span<Field> mutableFields() {
    inNameOrder_ = false;
    cleanMarksHold_ = false;
    return {fields_.data(), size_};
  }
  // A new last field whose strings hold whatever an earlier field left:
  // the caller assigns its name and value.
  Field& appendField() {
    // Compared as places: the count of a vector of these divides by their size.
    if (fields_.begin() + static_cast<std::ptrdiff_t>(size_) == fields_.end()) addSpare();
    inNameOrder_ = false;
    Field& field = fields_[size_++];
    field.clean = false;
    return field;
  }
  std::size_t size() const { return size_; }

  // Bytes held by the strings of the map, the spare ones included.
  std::size_t retainedBytes() const;
  // Fields the map holds strings for, the spare ones included.
  std::size_t storedFields() const { return fields_.size(); }

  template <typename Fn>
  void forEachValue(std::string_view name, Fn&& fn) const {
    for (const Field& f : fields())
      if (sameName(f.name, name)) fn(std::string_view(f.value));
  }

  // Canonical names often share their start ("Content-", "If-"): the last
  // byte tells most of them apart before a full comparison.
  static bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a.back() == b.back() && a == b));
  }

 private:
  // Removes the fields of this name from index `first` on; the others keep
  // their order.
  void removeFrom(std::size_t first, std::string_view name);
  // The field at `index` takes `value`; later fields of its name go.
  [[gnu::noinline]] void replaceAt(std::size_t index, std::string_view name, std::string_view value);
  // What add does, inline in set too (defined, and used, in header_map.cpp
  // alone); a new spare field is made out of line.
  inline void append(std::string_view name, std::string_view value);
  void addSpare();

  // fields_[0, size_) are the map; the rest are spare strings.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
  bool inNameOrder_ = true;
  bool cleanMarksHold_ = true;
};

}  // namespace site
