// Writing UrlParts back as URL text:
//
//   [ scheme ":" ] ( opaque / [ "//" [ userinfo "@" ] host ] path ) [ "?" rawQuery ]
//
// The size is computed by the same code that writes the bytes (a counting
// writer, then a buffer writer), so the result is built in one pass into a
// buffer of its final length.

#include <algorithm>
#include <cassert>

#include "server/http/percent_encoding.hpp"
#include "server/routing/path_text.hpp"

namespace site {
namespace {

class SizeCounter {
 public:
  void put(std::string_view text) { size_ += text.size(); }
  void put(char) { ++size_; }
  void putEscaped(std::string_view text, UrlMode mode) { size_ += escapedSize(text, mode); }
  bool isEmpty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class BufferWriter {
 public:
  explicit BufferWriter(char* out) : begin_(out), out_(out) {}
  void put(std::string_view text) { out_ = std::copy(text.begin(), text.end(), out_); }
  void put(char c) { *out_++ = c; }
  void putEscaped(std::string_view text, UrlMode mode) { out_ = writeEscaped(text, mode, out_); }
  bool isEmpty() const { return out_ == begin_; }
  std::size_t size() const { return static_cast<std::size_t>(out_ - begin_); }

 private:
  char* begin_;
  char* out_;
};

enum class PathForm : unsigned char { reusedRawPath, asterisk, escaped };

// The client's own escaping is kept only while it is still a valid form of
// the path; a path that was changed gets the canonical escaping.
PathForm choosePathForm(const UrlParts& parts) {
  if (!parts.rawPath.empty() && isReusableRawPathText(parts.rawPath) &&
      decodesTo(parts.rawPath, parts.path))
    return PathForm::reusedRawPath;
  if (parts.path == "*") return PathForm::asterisk;
  return PathForm::escaped;
}

// The escaped path begins with the path's own first byte when that byte is a
// path-mode literal and with "%" otherwise; "/" and ":" are path-mode literals,
// so the text before the first "/" holds a ":" exactly when the path's does.
struct PathShape {
  bool isEmpty;
  bool startsWithSlash;
  bool hasColonBeforeSlash;
};

PathShape shapeOf(std::string_view text) {
  const std::string_view firstSegment = text.substr(0, text.find('/'));
  return {.isEmpty = text.empty(),
          .startsWithSlash = text.starts_with('/'),
          .hasColonBeforeSlash = firstSegment.find(':') != std::string_view::npos};
}

template <typename Writer>
void writeAuthority(const UrlParts& parts, Writer& out) {
  if (parts.noAuthority && parts.host.empty() && !parts.hasUserInfo) return;
  if (!parts.host.empty() || !parts.path.empty() || parts.hasUserInfo) out.put("//");
  if (parts.hasUserInfo) {
    out.putEscaped(parts.userName, UrlMode::userInfo);
    if (parts.hasPassword) {
      out.put(':');
      out.putEscaped(parts.password, UrlMode::userInfo);
    }
    out.put('@');
  }
  out.putEscaped(parts.host, UrlMode::host);
}

template <typename Writer>
void writePath(const UrlParts& parts, PathForm form, Writer& out) {
  const std::string_view source = form == PathForm::reusedRawPath ? std::string_view(parts.rawPath)
                                                                   : std::string_view(parts.path);
  const PathShape shape = shapeOf(source);
  if (!shape.isEmpty && !shape.startsWithSlash && !parts.host.empty()) out.put('/');
  // So that a relative link such as a:b cannot be read as a scheme.
  if (out.isEmpty() && shape.hasColonBeforeSlash) out.put("./");
  if (form == PathForm::escaped)
    out.putEscaped(parts.path, UrlMode::path);
  else
    out.put(source);
}

template <typename Writer>
void writeUrl(const UrlParts& parts, PathForm form, Writer& out) {
  if (!parts.scheme.empty()) {
    out.put(parts.scheme);
    out.put(':');
  }
  if (!parts.opaque.empty()) {
    out.put(parts.opaque);
  } else {
    if (!parts.scheme.empty() || !parts.host.empty() || parts.hasUserInfo) writeAuthority(parts, out);
    writePath(parts, form, out);
  }
  // A lone "?" stays: the target had one.
  if (parts.hasQuery) {
    out.put('?');
    out.put(parts.rawQuery);
  }
}

// True when the URL text is the path field itself, byte for byte.
bool isBarePath(const UrlParts& parts, PathForm form) {
  if (!parts.scheme.empty() || !parts.opaque.empty() || !parts.host.empty() || parts.hasUserInfo ||
      parts.hasQuery)
    return false;
  if (shapeOf(form == PathForm::reusedRawPath ? std::string_view(parts.rawPath)
                                              : std::string_view(parts.path))
          .hasColonBeforeSlash)
    return false;
  switch (form) {
    case PathForm::reusedRawPath: return parts.rawPath == parts.path;
    case PathForm::asterisk: return true;
    case PathForm::escaped: return !needsEscaping(parts.path, UrlMode::path);
  }
  __builtin_unreachable();
}

}  // namespace

std::string_view escapeUrlPath(const UrlParts& parts, std::string& storage) {
  const PathForm form = choosePathForm(parts);
  if (isBarePath(parts, form)) return parts.path;

  SizeCounter counter;
  writeUrl(parts, form, counter);
  storage.resize(counter.size());
  BufferWriter writer(storage.data());
  writeUrl(parts, form, writer);
  assert(writer.size() == counter.size() && "URL size and URL text disagree");
  return storage;
}

std::string escapeUrlPath(const UrlParts& parts) {
  std::string storage;
  return std::string(escapeUrlPath(parts, storage));
}

}  // namespace site
