#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace site {

// True for the token characters of HTTP field names and methods.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view text);

// Canonical field-name form: first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name that is not a token is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Ordered multi-map of header fields. A name with several values appears once
// per value, in the order the values were added. Names are compared exactly:
// callers pass canonical names.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // First value of the field, or empty when the field is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::size_t count(std::string_view name) const;
  void clear();
  bool empty() const { return fields_.empty(); }

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& mutableFields() { return fields_; }

  template <typename Fn>
  void forEachValue(std::string_view name, Fn&& fn) const {
    for (const Field& f : fields_)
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

  std::vector<Field> fields_;
};

}  // namespace site
