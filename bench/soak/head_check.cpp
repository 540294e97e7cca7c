// Answer heads: parsed strictly, then held against what the request must get
// back (status line, reason, the fields that frame the body, and the fields the
// request names).

#include "bench/soak/head_check.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace soak {
namespace {

// Turns the text of an answer head into a Head, then compares that with an Expect and reports the
// first difference as a short text. parseHead stores field names in lower case, and the lookups
// compare exactly, so names passed to them must be lower case too. boundaryOf reads the one value
// that cannot be known beforehand, which multipartBody needs to build its text.
bool isToken(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

std::string shown(const std::string* value) { return value ? *value : std::string("absent"); }

}  // namespace

int Head::count(std::string_view name) const {
  int n = 0;
  for (const auto& field : fields) n += field.first == name;
  return n;
}

// Gives the first field of that name. The pointer refers into `fields`, so it lasts only while the
// Head lives and its fields are unchanged.
const std::string* Head::field(std::string_view name) const {
  for (const auto& field : fields)
    if (field.first == name) return &field.second;
  return nullptr;
}

bool isLowerHex(char ch) { return std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f'); }

std::optional<Head> parseHead(std::string_view text) {
  Head head;
  std::size_t end = text.find("\r\n");
  std::string_view line = text.substr(0, end);
  // 13 is the length of "HTTP/1.1 200 ", so the reads at indexes 9 to 12 below stay in bounds. An
  // empty reason gets through here and fails in checkHead.
  if (line.size() < 13 || (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 "))) return std::nullopt;
  head.version = std::string(line.substr(0, 8));
  for (int i = 9; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  if (line[12] != ' ') return std::nullopt;
  head.status = std::atoi(std::string(line.substr(9, 3)).c_str());
  head.reason = std::string(line.substr(13));
  // The last line has no line break after it, so `end` becomes npos and the loop stops. Text that
  // still ended in a line break would give an empty line, which has no colon and is rejected.
  while (end != std::string_view::npos) {
    std::size_t from = end + 2;
    end = text.find("\r\n", from);
    line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string name(line.substr(0, colon));
    for (char& ch : name) {
      // This also rejects a space before the colon and a folded line that starts with one.
      if (!isToken(ch)) return std::nullopt;
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // One space must follow the colon: "a:b" fails, "a: " gives an empty value, and further spaces
    // stay part of the value.
    if (colon + 1 >= line.size() || line[colon + 1] != ' ') return std::nullopt;
    head.fields.emplace_back(std::move(name), std::string(line.substr(colon + 2)));
  }
  return head;
}

std::string checkHead(const Head& head, const Expect& expect) {
  const char* reason = reasonOf(head.status);
  if (head.version != (expect.http10 ? "HTTP/1.0" : "HTTP/1.1")) return "status line version " + head.version;
  if (head.status != expect.status) return "status " + std::to_string(head.status);
  if (!reason || head.reason != reason) return "reason phrase '" + head.reason + "'";
  // field() sees only the first of several, so repeats are ruled out before the single values are
  // trusted.
  for (const char* once : {"content-length", "transfer-encoding", "connection", "content-type", "date"})
    if (head.count(once) > 1) return std::string("repeated ") + once;
  if (!head.field("date")) return "no Date";
  const std::string* length = head.field("content-length");
  if (expect.contentLength == -1 && length) return "unexpected Content-Length " + *length;
  // Compared as text, so a length of 7 written as "07" fails. An expectation of -2 passes both
  // this test and the one above.
  if (expect.contentLength >= 0 && (!length || *length != std::to_string(expect.contentLength)))
    return "Content-Length " + shown(length);
  const std::string* coding = head.field("transfer-encoding");
  if (expect.chunked != (coding && *coding == "chunked")) return "Transfer-Encoding " + shown(coding);
  if (coding && length) return "both Content-Length and Transfer-Encoding";
  const std::string* connection = head.field("connection");
  // The defaults differ: HTTP/1.0 closes unless the answer says keep-alive, HTTP/1.1 stays open
  // unless it says close. With `closes` set, a 1.0 answer may therefore omit the field, but a 1.1
  // answer may not.
  if (expect.http10) {
    bool keepAlive = connection && *connection == "keep-alive";
    if (keepAlive == expect.closes) return "HTTP/1.0 Connection " + shown(connection);
  } else if (expect.closes != (connection && *connection == "close")) {
    return "Connection " + shown(connection);
  }
  // Fields the request names exactly; an empty expectation leaves its field unchecked.
  struct Named {
    const char* name;
    const char* shownAs;
    const std::string& value;
  };
  for (const Named& named : {Named{"content-range", "Content-Range", expect.contentRange},
                             Named{"location", "Location", expect.location},
                             Named{"content-type", "Content-Type", expect.contentType}}) {
    if (named.value.empty()) continue;
    const std::string* value = head.field(named.name);
    if (!value || *value != named.value) return std::string(named.shownAs) + " " + shown(value);
  }
  return {};
}

std::string boundaryOf(const Head& head) {
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  const std::string* type = head.field("content-type");
  // The boundary must be exactly 60 characters and end the value, so quotes or a further parameter
  // make it malformed.
  if (!type || !type->starts_with(prefix) || type->size() != prefix.size() + 60) return {};
  std::string boundary = type->substr(prefix.size());
  for (char ch : boundary)
    if (!isLowerHex(ch)) return {};
  return boundary;
}

}  // namespace soak
