// Content sniffing of a body's first bytes: the fast scan, which skips rows
// by their first byte, against a plain first-match scan over the same table.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "server/http/sniff_content_type.hpp"

namespace {

using namespace site;

// The reference: each row tested in order, each kind as its comment in
// sniff_content_type.hpp says, with no shortcut.
bool isSniffWhiteSpace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool referenceMatches(const SniffRule& rule, std::string_view data, std::string_view rest) {
  const std::string_view pattern = rule.pattern;
  switch (rule.kind) {
    case SniffKind::htmlTag: {
      if (rest.size() <= pattern.size()) return false;
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        char want = pattern[i], have = rest[i];
        bool letter = want >= 'A' && want <= 'Z';
        if (letter ? (have != want && have != want - 'A' + 'a') : have != want) return false;
      }
      char after = rest[pattern.size()];
      return after == ' ' || after == '>';
    }
    case SniffKind::prefixAfterWhiteSpace:
      return rest.starts_with(pattern);
    case SniffKind::prefix:
      return data.starts_with(pattern);
    case SniffKind::prefixWithWildcards:
      if (data.size() < pattern.size()) return false;
      for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != sniffWildcard && pattern[i] != data[i]) return false;
      return true;
    case SniffKind::mp4Box: {
      if (data.size() < 12) return false;
      std::uint64_t box = 0;
      for (std::size_t i = 0; i < 4; ++i) box = box << 8 | static_cast<unsigned char>(data[i]);
      if (box % 4 != 0 || box > data.size()) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      for (std::uint64_t at = 8; at < box; at += 4)
        if (at != 12 && data.substr(at, 3) == "mp4") return true;
      return false;
    }
    case SniffKind::text:
      for (char c : rest)
        if (isBinaryDataByte(static_cast<unsigned char>(c))) return false;
      return true;
  }
  FUZZ_CHECK(!"a rule kind the reference does not know");
  return false;
}

std::string_view referenceSniff(std::string_view data) {
  data = data.substr(0, sniffLengthBytes);
  std::size_t p = 0;
  while (p < data.size() && isSniffWhiteSpace(static_cast<unsigned char>(data[p]))) ++p;
  for (const SniffRule& rule : sniffRules())
    if (referenceMatches(rule, data, data.substr(p))) return rule.type;
  return "application/octet-stream";
}

void expectSameType(std::string_view input) {
  const std::string_view type = sniffContentType(input);
  const std::string_view expected = referenceSniff(input);
  if (type != expected)
    std::fprintf(stderr, "fast scan: \"%.*s\", first-match scan: \"%.*s\"\n", static_cast<int>(type.size()),
                 type.data(), static_cast<int>(expected.size()), expected.data());
  FUZZ_CHECK(type == expected);
}

// The input's first bytes pick a row, some white space before it and the
// letters to flip in case; its pattern then leads the rest of the input, so
// that every row is tried near its match, not only where mutation finds it.
std::string nearRow(std::string_view input) {
  site::fuzz::InputReader reader(input);
  std::span<const SniffRule> rules = sniffRules();
  const SniffRule& rule = rules[reader.byte() % rules.size()];
  std::uint8_t spaces = reader.byte();
  std::uint64_t flips = reader.bytes(2);
  std::string text;
  for (int i = 0; i < (spaces & 3); ++i) text.push_back(" \t\n\f\r"[(spaces >> (2 + i)) % 5]);
  for (std::size_t i = 0; i < rule.pattern.size(); ++i) {
    char c = rule.pattern[i];
    if (c >= 'A' && c <= 'Z' && (flips >> (i % 16) & 1)) c = static_cast<char>(c - 'A' + 'a');
    text.push_back(c);
  }
  text.append(reader.rest());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = site::fuzz::asText(data, size);
  expectSameType(input);
  expectSameType(nearRow(input));

  // Only the first 512 bytes count.
  const std::string_view type = sniffContentType(input);
  FUZZ_CHECK(sniffContentType(input.substr(0, sniffLengthBytes)) == type);
  if (input.size() >= sniffLengthBytes) {
    std::string longer(input);
    longer.append("\x00\x01<html>", 8);
    FUZZ_CHECK(sniffContentType(longer) == type);
  }
  return 0;
}
