/*
 * Runs the input through a state machine: framing bytes are taken one at a time, while chunk data
 * is passed over in runs and returned as views, never copied. The state, the size still owed and
 * the line budget live in the object, so a body may be cut at any byte between calls. A call
 * returns at the first run of payload, so the caller calls again with the input after `consumed`
 * until the decoder is done or failed.
 */
#include "server/http/chunked_decoder.hpp"

#include <algorithm>

#include "server/http/ascii.hpp"
#include "server/http/request_head.hpp"

namespace site {
namespace {

// A size line longer than a connection buffer is not a real client's.
constexpr std::uint32_t maxSizeLineBytes = 4096;
// Trailer fields are bounded like a request head.
constexpr std::uint32_t maxTrailerBytes = headAllowance;

}  // namespace

ChunkedDecoder::Progress ChunkedDecoder::decode(std::string_view input, std::size_t maxPayload) {
  Progress progress;
  while (progress.consumed < input.size()) {
    // Tested before a byte is taken, so what follows the final CR LF, such as a next request,
    // stays unconsumed.
    if (state_ == State::done || state_ == State::failed) return progress;
    if (state_ == State::data) {
      if (maxPayload == 0) return progress;
      // With 10 bytes owed, 6 in the input and a `maxPayload` of 4, this takes 4 and leaves 6 owed
      // for later calls.
      std::size_t take = std::min<std::uint64_t>({remaining_, input.size() - progress.consumed, maxPayload});
      progress.payload = input.substr(progress.consumed, take);
      progress.consumed += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::dataCarriageReturn;
      return progress;
    }

    auto c = static_cast<unsigned char>(input[progress.consumed++]);
    // Both range tests rely on the order of the State enumerators.
    if (state_ <= State::sizeLineFeed && ++lineBytes_ > maxSizeLineBytes) {
      state_ = State::failed;
      return progress;
    }
    // The count is not cleared between trailer lines, so the bound covers the whole section.
    if (state_ >= State::trailerStart && state_ <= State::trailerLineFeed && ++lineBytes_ > maxTrailerBytes) {
      state_ = State::failed;
      return progress;
    }

    switch (state_) {
      case State::size: {
        int digit = hexDigitValue[c];
        if (digit >= 0) {
          // Sixteen digits fill 64 bits; more can only overflow.
          if (++digits_ > 16) {
            state_ = State::failed;
          } else {
            // "1a" gives 1, then 1 * 16 + 10 = 26.
            remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(digit);
          }
        } else if (digits_ == 0) {
          state_ = State::failed;
        } else if (c == ' ' || c == '\t') {
          state_ = State::sizeBlank;
        } else if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::sizeLineFeed;
        } else {
          state_ = State::failed;
        }
        break;
      }
      case State::sizeBlank:
        if (c == ';') state_ = State::extension;
        else if (c == '\r') state_ = State::sizeLineFeed;
        else if (c != ' ' && c != '\t') state_ = State::failed;
        break;
      case State::extension:
        if (c == '\r') state_ = State::sizeLineFeed;
        else if ((c < 0x20 && c != '\t') || c == 0x7f) state_ = State::failed;
        break;
      case State::sizeLineFeed:
        if (c != '\n') {
          state_ = State::failed;
        } else {
          lineBytes_ = 0;
          // Size zero skips the data state, so that state always has bytes owed.
          state_ = remaining_ == 0 ? State::trailerStart : State::data;
        }
        break;
      case State::dataCarriageReturn:
        state_ = c == '\r' ? State::dataLineFeed : State::failed;
        break;
      case State::dataLineFeed:
        if (c != '\n') {
          state_ = State::failed;
        } else {
          // `remaining_` is already 0 here, and `lineBytes_` was cleared when the size line ended.
          digits_ = 0;
          state_ = State::size;
        }
        break;
      case State::trailerStart:
        // A CR at the start of a line begins the empty line that ends the body.
        if (c == '\r') state_ = State::endLineFeed;
        else if (c == '\n' || c < 0x20 || c == 0x7f) state_ = State::failed;
        else state_ = State::trailerLine;
        break;
      case State::trailerLine:
        if (c == '\r') state_ = State::trailerLineFeed;
        else if (c == '\n') state_ = State::failed;
        break;
      case State::trailerLineFeed:
        state_ = c == '\n' ? State::trailerStart : State::failed;
        break;
      case State::endLineFeed:
        state_ = c == '\n' ? State::done : State::failed;
        break;
      case State::data:
      case State::done:
      case State::failed:
        break;
    }
  }
  // A chunk whose data has all arrived still owes its CR LF; nothing to do
  // until more input comes.
  return progress;
}

}  // namespace site
