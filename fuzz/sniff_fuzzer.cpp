// Content sniffing of a body's first bytes.

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "server/http/sniff_content_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace site;
  std::string_view input = site::fuzz::asText(data, size);

  const std::string_view type = sniffContentType(input);
  FUZZ_CHECK(!type.empty());
  // Always a type of the table, or the fallback.
  bool known = type == "application/octet-stream";
  for (const SniffRule& rule : sniffRules()) known = known || rule.type == type;
  FUZZ_CHECK(known);

  // Only the first 512 bytes count.
  FUZZ_CHECK(sniffContentType(input.substr(0, sniffLengthBytes)) == type);
  if (input.size() >= sniffLengthBytes) {
    std::string longer(input);
    longer.append("\x00\x01<html>", 8);
    FUZZ_CHECK(sniffContentType(longer) == type);
  }
  return 0;
}
