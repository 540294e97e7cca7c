#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace site {

// Strict, resumable decoder of the chunked transfer coding of a request body
// (RFC 9112, section 7.1):
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk   = 1*("0") [ chunk-ext ] CRLF
//
// Line ends must be CR LF. Blanks and tabs may stand between the size and
// its extensions; the extensions and trailer fields are skipped unread.
// Anything else is malformed, and the decoder stays failed.
class ChunkedDecoder {
 public:
  struct Progress {
    std::size_t consumed = 0;  // input bytes used, payload included
    std::string_view payload;  // body bytes found, a view into the input
  };

  // Decodes from `input` until it has found payload (at most `maxPayload`
  // bytes), has used all of the input, or has ended or failed.
  Progress decode(std::string_view input, std::size_t maxPayload);

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }

 private:
  enum class State : std::uint8_t {
    size,
    sizeBlank,
    extension,
    sizeLineFeed,
    data,
    dataCarriageReturn,
    dataLineFeed,
    trailerStart,
    trailerLine,
    trailerLineFeed,
    endLineFeed,
    done,
    failed,
  };

  State state_ = State::size;
  std::uint8_t digits_ = 0;
  std::uint32_t lineBytes_ = 0;
  std::uint64_t remaining_ = 0;
};

}  // namespace site
