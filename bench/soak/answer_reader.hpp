#pragma once

// One connection's answers, read as their bytes come in: each framed (a head,
// then a body by its length, by chunks, to the end of the stream, or the large
// file compared as it streams) and checked against what its request expects.

#include <cstddef>
#include <optional>
#include <string>

#include "bench/soak/expected.hpp"
#include "bench/soak/fixture.hpp"
#include "bench/soak/head_check.hpp"

namespace soak {

struct Reading {
  enum Kind {
    More,    // not all of the answer is in yet
    Wrong,   // the answer is not the one expected: `why`
    Whole,   // the whole answer, as expected, in the first `used` bytes of the input
    Enough,  // as far as the client wants it, or the server's own refusal and its end: the connection is done
  };
  Kind kind = More;
  std::string why;
  std::size_t used = 0;
};

class AnswerReader {
 public:
  // From the bytes in so far. A streamed body is taken out of `in` as it is
  // compared; a multipart expectation gets its body once the boundary is known.
  Reading take(std::string& in, Expect& expect, const Fixture& fixture);

  // The stream ended (with `error` when it was reset) while `expect` waited.
  Reading atEnd(const std::string& in, const Expect& expect, const char* error) const;

  // The answer was taken; the next one begins at the start of the input.
  void next() {
    head_.reset();
    chunkedBody_.clear();
    bodyAt_ = 0;
  }

  void reset() {
    next();
    streamed_ = 0;
  }

 private:
  Reading chunks(const std::string& in, const Expect& expect);

  std::optional<Head> head_;
  std::size_t bodyAt_ = 0;  // offset of the body in the input
  std::size_t chunkAt_ = 0;
  std::string chunkedBody_;
  std::string expected_;  // a multipart body, built once its boundary is known
  long streamed_ = 0;
};

}  // namespace soak
