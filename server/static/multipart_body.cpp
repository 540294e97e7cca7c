/*
 * Produces the text around the parts of a multipart/byteranges body and works out the body's
 * length beforehand. Two layout templates send each piece of text to a callable: the append
 * functions pass one that appends, multipartBodySize one that adds up lengths. The bytes of the
 * ranges are not written here; the caller puts them after each part header. The count holds only
 * if the same ranges, type and size are used for writing, with a boundary of partBoundaryLength
 * characters.
 */
#include "server/static/multipart_body.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "server/http/ascii.hpp"

namespace site {
namespace {

// Lays out the text of the body through `put`, which either appends or counts.
template <typename Put>
void layPartHeader(Put&& put, std::string_view boundary, bool firstPart, ByteRange range, std::string_view type,
                   std::int64_t size) {
  char contentRange[contentRangeCapacity];
  // The line break before a later delimiter ends the previous part's bytes; the first part has
  // nothing to end.
  put(firstPart ? "--" : "\r\n--");
  put(boundary);
  put("\r\nContent-Range: ");
  put(std::string_view(contentRange, formatContentRange(range, size, contentRange)));
  put("\r\nContent-Type: ");
  put(type);
  put("\r\n\r\n");
}

template <typename Put>
void layClosingDelimiter(Put&& put, std::string_view boundary) {
  put("\r\n--");
  put(boundary);
  put("--\r\n");
}

bool fillFromGetrandom(unsigned char* bytes, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    // The call may deliver fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool fillFromUrandom(unsigned char* bytes, std::size_t count) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::read(fd, bytes + filled, count - filled);
    if (got < 0 && errno == EINTR) continue;
    // An early end or an error leaves filled short, which the final comparison reports as failure.
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return filled == count;
}

std::uint64_t splitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Last resort when the kernel gives no randomness: a boundary only has to be
// unlikely to occur inside the parts, so a value mixed from the clock, the
// process and a counter still separates them; it is just not unpredictable.
void fillFromClock(unsigned char* bytes, std::size_t count) {
  static std::atomic<std::uint64_t> counter{0};
  // The counter keeps two calls apart even when both clocks read the same.
  std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (static_cast<std::uint64_t>(::getpid()) << 32) ^
                        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                        (counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull);
  // Each word supplies eight bytes, low byte first; for 30 bytes the fourth word supplies only
  // six.
  for (std::size_t i = 0; i < count; i += 8) {
    std::uint64_t word = splitMix64(state);
    for (std::size_t j = 0; j < 8 && i + j < count; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
}

}  // namespace

std::string newPartBoundary() {
  unsigned char bytes[partBoundaryLength / 2];
  // The sources are tried in turn, and each starts again at the first byte, so a partial fill is
  // overwritten.
  if (!fillFromGetrandom(bytes, sizeof bytes) && !fillFromUrandom(bytes, sizeof bytes))
    fillFromClock(bytes, sizeof bytes);
  std::string boundary(partBoundaryLength, '\0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    boundary[2 * i] = lowerHexDigits[bytes[i] >> 4];
    boundary[2 * i + 1] = lowerHexDigits[bytes[i] & 0x0F];
  }
  return boundary;
}

// For the single range 0-0 of 1000 bytes with type text/plain, the part header takes 123 bytes,
// the range 1 and the closing delimiter 68, so the total is 192.
std::int64_t multipartBodySize(std::span<const ByteRange> ranges, std::string_view type, std::int64_t size) {
  // Only the boundary's length matters for counting.
  static constexpr char placeholder[partBoundaryLength] = {};
  const std::string_view boundary(placeholder, partBoundaryLength);
  std::int64_t total = 0;
  auto count = [&total](std::string_view text) { total += static_cast<std::int64_t>(text.size()); };
  bool firstPart = true;
  for (const ByteRange& range : ranges) {
    layPartHeader(count, boundary, firstPart, range, type, size);
    total += range.length;
    firstPart = false;
  }
  layClosingDelimiter(count, boundary);
  return total;
}

void appendPartHeader(std::string& out, std::string_view boundary, bool firstPart, ByteRange range,
                      std::string_view type, std::int64_t size) {
  layPartHeader([&out](std::string_view text) { out.append(text); }, boundary, firstPart, range, type, size);
}

void appendClosingDelimiter(std::string& out, std::string_view boundary) {
  layClosingDelimiter([&out](std::string_view text) { out.append(text); }, boundary);
}

}  // namespace site
