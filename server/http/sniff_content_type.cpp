#include "server/http/sniff_content_type.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include "server/http/ascii.hpp"

namespace site {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// The signature table. Order matters: the first matching row wins, and the
// text test last catches everything without binary bytes.
constexpr std::array sniffTable = {
    SniffRule{SniffKind::htmlTag, "<!DOCTYPE HTML", htmlType},
    SniffRule{SniffKind::htmlTag, "<HTML", htmlType},
    SniffRule{SniffKind::htmlTag, "<HEAD", htmlType},
    SniffRule{SniffKind::htmlTag, "<SCRIPT", htmlType},
    SniffRule{SniffKind::htmlTag, "<IFRAME", htmlType},
    SniffRule{SniffKind::htmlTag, "<H1", htmlType},
    SniffRule{SniffKind::htmlTag, "<DIV", htmlType},
    SniffRule{SniffKind::htmlTag, "<FONT", htmlType},
    SniffRule{SniffKind::htmlTag, "<TABLE", htmlType},
    SniffRule{SniffKind::htmlTag, "<A", htmlType},
    SniffRule{SniffKind::htmlTag, "<STYLE", htmlType},
    SniffRule{SniffKind::htmlTag, "<TITLE", htmlType},
    SniffRule{SniffKind::htmlTag, "<B", htmlType},
    SniffRule{SniffKind::htmlTag, "<BODY", htmlType},
    SniffRule{SniffKind::htmlTag, "<BR", htmlType},
    SniffRule{SniffKind::htmlTag, "<P", htmlType},
    SniffRule{SniffKind::htmlTag, "<!--", htmlType},
    SniffRule{SniffKind::prefixAfterWhiteSpace, "<?xml", "text/xml; charset=utf-8"},
    SniffRule{SniffKind::prefix, "%PDF-", "application/pdf"},
    SniffRule{SniffKind::prefix, "%!PS-Adobe-", "application/postscript"},
    // Byte-order marks: four bytes of data are required although the marks are shorter.
    SniffRule{SniffKind::prefixWithWildcards, "\xFE\xFF??", "text/plain; charset=utf-16be"},
    SniffRule{SniffKind::prefixWithWildcards, "\xFF\xFE??", "text/plain; charset=utf-16le"},
    SniffRule{SniffKind::prefixWithWildcards, "\xEF\xBB\xBF?", "text/plain; charset=utf-8"},
    SniffRule{SniffKind::prefix, "\x00\x00\x01\x00"sv, "image/x-icon"},
    SniffRule{SniffKind::prefix, "\x00\x00\x02\x00"sv, "image/x-icon"},
    SniffRule{SniffKind::prefix, "BM", "image/bmp"},
    SniffRule{SniffKind::prefix, "GIF87a", "image/gif"},
    SniffRule{SniffKind::prefix, "GIF89a", "image/gif"},
    SniffRule{SniffKind::prefixWithWildcards, "RIFF????WEBPVP", "image/webp"},
    SniffRule{SniffKind::prefix, "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    SniffRule{SniffKind::prefix, "\xFF\xD8\xFF", "image/jpeg"},
    SniffRule{SniffKind::prefixWithWildcards, "FORM????AIFF", "audio/aiff"},
    SniffRule{SniffKind::prefix, "ID3", "audio/mpeg"},
    SniffRule{SniffKind::prefix, "OggS\x00"sv, "application/ogg"},
    SniffRule{SniffKind::prefix, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    SniffRule{SniffKind::prefixWithWildcards, "RIFF????AVI ", "video/avi"},
    SniffRule{SniffKind::prefixWithWildcards, "RIFF????WAVE", "audio/wave"},
    SniffRule{SniffKind::mp4Box, "", "video/mp4"},
    SniffRule{SniffKind::prefix, "\x1A\x45\xDF\xA3", "video/webm"},
    // 34 wildcard bytes, then the "LP" magic of an embedded OpenType font.
    SniffRule{SniffKind::prefixWithWildcards,
              "??????????"
              "??????????"
              "??????????"
              "????"
              "LP",
              "application/vnd.ms-fontobject"},
    SniffRule{SniffKind::prefix, "\x00\x01\x00\x00"sv, "font/ttf"},
    SniffRule{SniffKind::prefix, "OTTO", "font/otf"},
    SniffRule{SniffKind::prefix, "ttcf", "font/collection"},
    SniffRule{SniffKind::prefix, "wOFF", "font/woff"},
    SniffRule{SniffKind::prefix, "wOF2", "font/woff2"},
    SniffRule{SniffKind::prefix, "\x1F\x8B\x08", "application/x-gzip"},
    SniffRule{SniffKind::prefix, "PK\x03\x04", "application/zip"},
    SniffRule{SniffKind::prefix, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    SniffRule{SniffKind::prefix, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    SniffRule{SniffKind::prefix, "\x00\x61sm"sv, "application/wasm"},
    SniffRule{SniffKind::text, "", "text/plain; charset=utf-8"},
};
static_assert(sniffTable.size() == 51);
static_assert(sniffTable[39].pattern.size() == 36);

// White space and binary data bytes as the WHATWG sniffing rules define them.
constexpr std::array<bool, 256> makeByteClass(bool binary) {
  std::array<bool, 256> table{};
  if (binary) {
    for (int c = 0x00; c <= 0x08; ++c) table[c] = true;
    table[0x0B] = true;
    for (int c = 0x0E; c <= 0x1A; ++c) table[c] = true;
    for (int c = 0x1C; c <= 0x1F; ++c) table[c] = true;
  } else {
    for (int c : {0x09, 0x0A, 0x0C, 0x0D, 0x20}) table[c] = true;
  }
  return table;
}
constexpr std::array<bool, 256> isWhiteSpace = makeByteClass(false);
constexpr std::array<bool, 256> isBinaryData = makeByteClass(true);

unsigned char byteAt(std::string_view data, std::size_t i) { return static_cast<unsigned char>(data[i]); }

bool matchesHtmlTag(std::string_view pattern, std::string_view data) {
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char want = byteAt(pattern, i);
    unsigned char have = byteAt(data, i);
    if (want >= 'A' && want <= 'Z') have = static_cast<unsigned char>(upperAscii(static_cast<char>(have)));
    if (have != want) return false;
  }
  unsigned char after = byteAt(data, pattern.size());
  return after == ' ' || after == '>';
}

// Byte loop rather than memcmp: almost every row fails on its first byte.
bool hasPrefix(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (data[i] != pattern[i]) return false;
  return true;
}

bool matchesWithWildcards(std::string_view pattern, std::string_view data) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != sniffWildcard && pattern[i] != data[i]) return false;
  return true;
}

// An ISO base media file starts with an "ftyp" box whose brands (the major
// brand at 8, compatible brands from 16; 12 is the minor version) name mp4.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = (std::uint32_t{byteAt(data, 0)} << 24) | (std::uint32_t{byteAt(data, 1)} << 16) |
                          (std::uint32_t{byteAt(data, 2)} << 8) | std::uint32_t{byteAt(data, 3)};
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool isText(std::string_view data) {
  for (char c : data)
    if (isBinaryData[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool matches(const SniffRule& rule, std::string_view data, std::string_view afterWhiteSpace) {
  switch (rule.kind) {
    case SniffKind::htmlTag:
      return matchesHtmlTag(rule.pattern, afterWhiteSpace);
    case SniffKind::prefixAfterWhiteSpace:
      return hasPrefix(afterWhiteSpace, rule.pattern);
    case SniffKind::prefix:
      return hasPrefix(data, rule.pattern);
    case SniffKind::prefixWithWildcards:
      return matchesWithWildcards(rule.pattern, data);
    case SniffKind::mp4Box:
      return isMp4(data);
    case SniffKind::text:
      return isText(afterWhiteSpace);
  }
  __builtin_unreachable();
}

// Almost every row fails on its first byte. For each possible first byte of
// the data and of the data after white space (256 for an empty text), the
// rows that may still match: bit i stands for row i. A row whose test starts
// with an exact comparison of its first pattern byte is a candidate only for
// that byte; the others (a tag starting with a letter, which matches either
// case, a leading wildcard, the mp4 and text tests) for every byte.
using RowSet = std::uint64_t;
static_assert(sniffTable.size() <= 64);

constexpr bool startsWithExactByte(const SniffRule& rule) {
  if (rule.pattern.empty()) return false;
  const auto first = static_cast<unsigned char>(rule.pattern.front());
  switch (rule.kind) {
    case SniffKind::htmlTag:
      return first < 'A' || first > 'Z';
    case SniffKind::prefixWithWildcards:
      return first != static_cast<unsigned char>(sniffWildcard);
    case SniffKind::prefixAfterWhiteSpace:
    case SniffKind::prefix:
      return true;
    case SniffKind::mp4Box:
    case SniffKind::text:
      return false;
  }
  return false;
}

constexpr bool testsAfterWhiteSpace(SniffKind kind) {
  return kind == SniffKind::htmlTag || kind == SniffKind::prefixAfterWhiteSpace;
}

// Indexed by the first byte of the text the rows test, 256 when it is empty.
constexpr std::array<RowSet, 257> candidateRows(bool afterWhiteSpace) {
  std::array<RowSet, 257> rows{};
  for (std::size_t i = 0; i < sniffTable.size(); ++i) {
    const SniffRule& rule = sniffTable[i];
    const RowSet bit = RowSet{1} << i;
    if (startsWithExactByte(rule) && testsAfterWhiteSpace(rule.kind) == afterWhiteSpace) {
      rows[static_cast<unsigned char>(rule.pattern.front())] |= bit;
    } else {
      for (RowSet& set : rows) set |= bit;
    }
  }
  return rows;
}

constexpr std::array<RowSet, 257> rowsByDataStart = candidateRows(false);
constexpr std::array<RowSet, 257> rowsByStartAfterWhiteSpace = candidateRows(true);

std::size_t firstByteIndex(std::string_view text) { return text.empty() ? 256 : byteAt(text, 0); }

}  // namespace

std::span<const SniffRule> sniffRules() { return sniffTable; }

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, sniffLengthBytes);
  std::size_t firstNonWhite = 0;
  while (firstNonWhite < data.size() && isWhiteSpace[byteAt(data, firstNonWhite)]) ++firstNonWhite;
  std::string_view afterWhiteSpace = data.substr(firstNonWhite);
  RowSet candidates =
      rowsByDataStart[firstByteIndex(data)] & rowsByStartAfterWhiteSpace[firstByteIndex(afterWhiteSpace)];
  // Lowest bit first: the rows keep their order.
  for (; candidates != 0; candidates &= candidates - 1) {
    const SniffRule& rule = sniffTable[static_cast<std::size_t>(std::countr_zero(candidates))];
    if (matches(rule, data, afterWhiteSpace)) return rule.type;
  }
  return "application/octet-stream";
}

}  // namespace site
