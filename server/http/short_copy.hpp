#pragma once

// Copies of the short texts that fill header fields and paths. A library
// copy costs a call and a dispatch on the size; most of these texts are
// under 33 bytes and move in two loads and two stores.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace site {

// The first and the last sizeof(Word) bytes of a text of sizeof(Word) to
// 2 * sizeof(Word) bytes, both read before either is written.
template <typename Word>
inline void copyHeadAndTail(char* out, const char* in, std::size_t size) {
  Word head, tail;
  std::memcpy(&head, in, sizeof head);
  std::memcpy(&tail, in + size - sizeof tail, sizeof tail);
  std::memcpy(out, &head, sizeof head);
  std::memcpy(out + size - sizeof tail, &tail, sizeof tail);
}

// Copies `size` bytes from `in` to `out`, which may overlap: every byte is
// read before any is written.
inline void copyShort(char* out, const char* in, std::size_t size) {
  struct Block {
    std::uint64_t low, high;
  };
  if (size > 32) {
    std::memmove(out, in, size);
  } else if (size >= 16) {
    copyHeadAndTail<Block>(out, in, size);
  } else if (size >= 8) {
    copyHeadAndTail<std::uint64_t>(out, in, size);
  } else if (size >= 4) {
    copyHeadAndTail<std::uint32_t>(out, in, size);
  } else if (size > 0) {
    // One to three bytes: the first, the middle and the last.
    const char first = in[0], middle = in[size / 2], last = in[size - 1];
    out[0] = first;
    out[size / 2] = middle;
    out[size - 1] = last;
  }
}

// string::assign goes through the library's general replace; field texts
// are short and their strings are reused, so most fit where they are.
// Growth takes the library's own path (and its capacity policy).
[[gnu::always_inline]] inline void assignText(std::string& to, std::string_view from) {
  const std::size_t size = from.size();
  if (size > to.capacity()) {
    to.assign(from);
    return;
  }
  to.resize_and_overwrite(size, [&](char* data, std::size_t) {
    // The text may be this string's own.
    copyShort(data, from.data(), size);
    return size;
  });
}

}  // namespace site
