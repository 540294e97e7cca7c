#pragma once

// What the fuzz targets share: a property check that libFuzzer sees as a
// crash, and a reader that splits one input into the values a target needs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// A broken property names itself and traps, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "broken property: %s (%s:%d)\n", #condition, __FILE__, __LINE__);    \
      __builtin_trap();                                                                         \
    }                                                                                           \
  } while (0)

namespace site::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes values off the front of the input; past its end every value is 0
// and every text empty.
class InputReader {
 public:
  explicit InputReader(std::string_view input) : rest_(input) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  std::uint64_t bytes(std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | byte();
    return value;
  }
  // The text up to the next `separator` (dropped) or the end.
  std::string_view until(char separator) {
    std::size_t at = rest_.find(separator);
    std::string_view text = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return text;
  }
  std::string_view rest() {
    std::string_view text = rest_;
    rest_ = {};
    return text;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Small deterministic sequence for piece sizes, seeded from the input so a
// crash reproduces.
class PieceSizes {
 public:
  explicit PieceSizes(std::uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  std::size_t next(std::size_t limit) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return 1 + static_cast<std::size_t>((state_ >> 33) % limit);
  }

 private:
  std::uint64_t state_;
};

}  // namespace site::fuzz
