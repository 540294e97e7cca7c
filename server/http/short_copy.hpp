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

// Copies `size` bytes from `in` to `out`, which may overlap: every byte is
// read before any is written.
inline void copyShort(char* out, const char* in, std::size_t size) {
  struct Block {
    std::uint64_t low, high;
  };
  if (size > 32) {
    std::memmove(out, in, size);
  } else if (size >= 16) {
    Block head, tail;
    std::memcpy(&head, in, 16);
    std::memcpy(&tail, in + size - 16, 16);
    std::memcpy(out, &head, 16);
    std::memcpy(out + size - 16, &tail, 16);
  } else if (size >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, in, 8);
    std::memcpy(&tail, in + size - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + size - 8, &tail, 8);
  } else if (size >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, in, 4);
    std::memcpy(&tail, in + size - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + size - 4, &tail, 4);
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
inline void assignText(std::string& to, std::string_view from) {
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
