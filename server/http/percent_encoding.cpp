#include "server/http/percent_encoding.hpp"

#include <algorithm>

namespace site {
namespace {

constexpr bool isHostLike(UrlMode mode) { return mode == UrlMode::host || mode == UrlMode::zone; }

// A triple is accepted by the common rule; host and zone narrow it down.
bool acceptsTriple(std::string_view triple, unsigned char decoded, UrlMode mode) {
  // "%" is ASCII and not a host literal, so without this exemption both narrower modes would
  // refuse it.
  const bool isEscapedPercent = triple == "%25";
  switch (mode) {
    case UrlMode::path:
    case UrlMode::userInfo: return true;
    // Only non-ASCII bytes may be escaped in a host name.
    case UrlMode::host: return decoded >= 0x80 || isEscapedPercent;
    // Wider than host: "%41" (A) and "%20" pass here, while host refuses both.
    case UrlMode::zone: return isEscapedPercent || decoded == ' ' || isLiteral(decoded, UrlMode::host);
  }
  __builtin_unreachable();
}

// The byte that the escape at `i` ("%" and two hexadecimal digits) stands
// for, or -1 when fewer than three bytes are left or a digit is no digit.
int escapedByteAt(std::string_view text, std::size_t i) {
  if (text.size() - i < 3) return -1;
  const int high = hexDigitValue[static_cast<unsigned char>(text[i + 1])];
  const int low = hexDigitValue[static_cast<unsigned char>(text[i + 2])];
  return (high | low) < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::size_t escapedSize(std::string_view text, UrlMode mode) {
  // An escaped byte grows from one to three, so "a b" in path mode gives 3 + 2 = 5.
  std::size_t size = text.size();
  for (char c : text)
    if (!isLiteral(static_cast<unsigned char>(c), mode)) size += 2;
  return size;
}

char* writeEscaped(std::string_view text, UrlMode mode, char* out) {
  for (char c : text) {
    // Unsigned, since a negative char would shift to a negative digit index.
    const auto byte = static_cast<unsigned char>(c);
    if (isLiteral(byte, mode)) {
      *out++ = c;
      continue;
    }
    *out++ = '%';
    *out++ = upperHexDigits[byte >> 4];
    *out++ = upperHexDigits[byte & 15];
  }
  return out;
}

// `text` must not view into `out`: the resize may move the buffer.
void appendEscaped(std::string_view text, UrlMode mode, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + escapedSize(text, mode));
  writeEscaped(text, mode, out.data() + start);
}

bool needsEscaping(std::string_view text, UrlMode mode) {
  return std::any_of(text.begin(), text.end(),
                     [mode](char c) { return !isLiteral(static_cast<unsigned char>(c), mode); });
}

bool appendDecoded(std::string_view text, UrlMode mode, std::string& out) {
  const auto percents = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
  if (percents == 0 && !isHostLike(mode)) {
    out.append(text);
    return true;
  }
  // Every valid triple holds exactly one "%"; this also keeps the size below
  // from wrapping around.
  if (percents * 3 > text.size()) return false;
  const std::size_t start = out.size();
  const std::size_t decodedSize = text.size() - 2 * percents;
  // Literal bytes before a bad escape can outnumber the decoded size: room
  // for all of the text, cut to the decoded size once every escape is good.
  out.resize(start + text.size());
  char* write = out.data() + start;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (isHostLike(mode) && c < 0x80 && !isLiteral(c, UrlMode::host)) return false;
      *write++ = static_cast<char>(c);
      ++i;
      continue;
    }
    const int escaped = escapedByteAt(text, i);
    if (escaped < 0) return false;
    const auto decoded = static_cast<unsigned char>(escaped);
    if (!acceptsTriple(text.substr(i, 3), decoded, mode)) return false;
    *write++ = static_cast<char>(decoded);
    i += 3;
  }
  out.resize(start + decodedSize);
  return true;
}

bool decodesTo(std::string_view encoded, std::string_view decoded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < encoded.size(); ++j) {
    auto byte = static_cast<unsigned char>(encoded[i]);
    if (byte == '%') {
      const int escaped = escapedByteAt(encoded, i);
      if (escaped < 0) return false;
      byte = static_cast<unsigned char>(escaped);
      i += 3;
    } else {
      ++i;
    }
    if (j >= decoded.size() || static_cast<unsigned char>(decoded[j]) != byte) return false;
  }
  return j == decoded.size();
}

bool isCanonicalPathEscaping(std::string_view encoded) {
  for (std::size_t i = 0; i < encoded.size();) {
    const auto byte = static_cast<unsigned char>(encoded[i]);
    if (byte != '%') {
      if (!isLiteral(byte, UrlMode::path)) return false;
      ++i;
      continue;
    }
    const int escaped = escapedByteAt(encoded, i);
    if (escaped < 0) return false;
    const auto decoded = static_cast<unsigned char>(escaped);
    if (isLiteral(decoded, UrlMode::path)) return false;
    if (encoded[i + 1] != upperHexDigits[decoded >> 4] || encoded[i + 2] != upperHexDigits[decoded & 15])
      return false;
    i += 3;
  }
  return true;
}

// Judges single bytes only: a "%" passes whatever follows it.
bool isReusableRawPathText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (urlByteClasses[static_cast<unsigned char>(c)] & rawPathAllowed) != 0;
  });
}

}  // namespace site
