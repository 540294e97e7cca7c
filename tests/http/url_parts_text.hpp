#pragma once

// One-line text of every UrlParts field, with non-printable bytes as \xNN,
// so that a whole record compares in one EXPECT_EQ and a mismatch shows all
// fields.

#include <cstdio>
#include <string>
#include <string_view>

#include "server/http/url_parts.hpp"

namespace site::testing {

inline std::string escapedBytes(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string describe(const UrlParts& parts) {
  std::string out;
  auto field = [&out](std::string_view name, std::string_view value) {
    out.append(name).append("=\"").append(escapedBytes(value)).append("\" ");
  };
  auto flag = [&out](std::string_view name, bool value) {
    if (value) out.append(name).append(" ");
  };
  field("scheme", parts.scheme);
  field("opaque", parts.opaque);
  flag("hasUserInfo", parts.hasUserInfo);
  field("userName", parts.userName);
  flag("hasPassword", parts.hasPassword);
  field("password", parts.password);
  field("host", parts.host);
  flag("noAuthority", parts.noAuthority);
  field("path", parts.path);
  field("rawPath", parts.rawPath);
  flag("hasQuery", parts.hasQuery);
  field("rawQuery", parts.rawQuery);
  return out;
}

}  // namespace site::testing
