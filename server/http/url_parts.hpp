#pragma once

#include <string>
#include <string_view>

namespace site {

// The parts of a request target, or of a link that has only a path.
// All texts are byte strings; nothing assumes UTF-8.
struct UrlParts {
  std::string scheme{};     // lower case; empty for a target beginning with "/"
  std::string opaque{};     // text after "scheme:" not beginning with "/"
  bool hasUserInfo = false;
  std::string userName{};   // decoded
  bool hasPassword = false;
  std::string password{};   // decoded
  std::string host{};       // decoded, port included
  bool noAuthority = false;
  std::string path{};       // decoded; may hold any byte
  std::string rawPath{};    // the path as sent, only when it differs from the canonical escaping
  bool hasQuery = false;
  std::string rawQuery{};   // verbatim text after the first "?"

  // Empties every field but keeps the strings' capacity, so that a record
  // reused across requests does not allocate again.
  void clear() {
    scheme.clear();
    opaque.clear();
    hasUserInfo = false;
    userName.clear();
    hasPassword = false;
    password.clear();
    host.clear();
    noAuthority = false;
    path.clear();
    rawPath.clear();
    hasQuery = false;
    rawQuery.clear();
  }
};

}  // namespace site
