// HTTP dates in their three forms, and the fixed form written back.

#include <chrono>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "server/http/http_date.hpp"

namespace {

using namespace site;
using std::chrono::sys_seconds;

// The instants the fixed four-digit year can carry.
constexpr sys_seconds firstWritable{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}};
constexpr sys_seconds lastWritable{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                                   std::chrono::seconds{86399}};

// Written, read and written again, a time is stable; one the year can carry
// comes back as itself.
void checkWritten(sys_seconds time) {
  const std::string text = formatHttpDate(time);
  FUZZ_CHECK(text.size() == httpDateLength);
  FUZZ_CHECK(text.ends_with(" GMT"));
  char out[httpDateLength];
  formatHttpDate(time, out);
  FUZZ_CHECK(std::string_view(out, httpDateLength) == text);

  std::optional<sys_seconds> read = parseHttpDate(text);
  FUZZ_CHECK(read.has_value());
  if (time >= firstWritable && time <= lastWritable) FUZZ_CHECK(*read == time);
  else FUZZ_CHECK(*read == (time < firstWritable ? firstWritable : lastWritable));
  FUZZ_CHECK(formatHttpDate(*read) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = site::fuzz::asText(data, size);

  if (std::optional<sys_seconds> parsed = parseHttpDate(input)) {
    checkWritten(*parsed);
    // Whichever form it came in, its fixed form names the same instant.
    FUZZ_CHECK(parseHttpDate(formatHttpDate(*parsed)) == parsed || *parsed < firstWritable || *parsed > lastWritable);
  }

  // Any instant, from the input's first eight bytes.
  site::fuzz::InputReader reader(input);
  auto seconds = static_cast<std::int64_t>(reader.bytes(8));
  // Wide enough for every clamp, narrow enough that calendar arithmetic on
  // days cannot overflow.
  seconds %= std::int64_t{1} << 50;
  checkWritten(sys_seconds{std::chrono::seconds{seconds}});
  return 0;
}
