#pragma once

// Answer heads: parsed strictly, then held against what the request must get
// back (status line, reason, the fields that frame the body, and the fields the
// request names).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/soak/expected.hpp"

namespace soak {

struct Head {
  std::string version, reason;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case
  int count(std::string_view name) const;
  const std::string* field(std::string_view name) const;
};

// A response head without its final empty line; empty on any syntax fault.
std::optional<Head> parseHead(std::string_view text);

// Empty when the head fits the expectation, else what does not.
std::string checkHead(const Head& head, const Expect& expect);

// The boundary of a multipart answer's Content-Type, empty when malformed.
std::string boundaryOf(const Head& head);

// The server writes hex digits in lower case only.
bool isLowerHex(char ch);

}  // namespace soak
