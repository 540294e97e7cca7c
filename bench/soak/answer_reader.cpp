// One connection's answers, read as their bytes come in: each framed (a head,
// then a body by its length, by chunks, to the end of the stream, or the large
// file compared as it streams) and checked against what its request expects.

#include "bench/soak/answer_reader.hpp"

#include <cstdlib>
#include <string_view>

namespace soak {
namespace {

Reading wrong(std::string why) {
  Reading reading;
  reading.kind = Reading::Wrong;
  reading.why = std::move(why);
  return reading;
}

Reading enough() {
  Reading reading;
  reading.kind = Reading::Enough;
  return reading;
}

// A whole answer of `used` bytes with the given body.
Reading whole(std::string_view body, std::size_t used, const Expect& expect) {
  if (expect.checkBody && body != expect.body)
    return wrong("body of " + std::to_string(body.size()) + " bytes differs from the " +
                 std::to_string(expect.body.size()) + " expected");
  Reading reading;
  reading.kind = Reading::Whole;
  reading.used = used;
  return reading;
}

}  // namespace

Reading AnswerReader::take(std::string& in, Expect& expect, const Fixture& fixture) {
  if (!expect.raw.empty()) {
    if (in.size() > expect.raw.size() || !std::string_view(expect.raw).starts_with(in))
      return wrong("answer differs from the server's own refusal");
    return {};  // complete only with the end of the stream
  }
  if (!head_) {
    std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (in.size() > 16384) return wrong("head without an end");
      return {};
    }
    head_ = parseHead(std::string_view(in).substr(0, end));
    if (!head_) return wrong("malformed answer head");
    std::string why = checkHead(*head_, expect);
    if (why.empty() && !expect.parts.empty()) {
      // The boundary is the server's choice; everything else is fixed.
      std::string boundary = boundaryOf(*head_);
      if (boundary.empty()) {
        why = "multipart Content-Type";
      } else {
        expected_ = multipartBody(fixture, boundary, expect.parts);
        const std::string* length = head_->field("content-length");
        if (!length || *length != std::to_string(expected_.size())) why = "multipart Content-Length";
        expect.body = expected_;
        expect.checkBody = true;
      }
    }
    if (!why.empty()) return wrong(why);
    bodyAt_ = end + 4;
    chunkAt_ = bodyAt_;
    chunkedBody_.clear();
    streamed_ = 0;
  }
  const Head& head = *head_;
  bool bodyless = expect.head || (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
  const std::string* length = head.field("content-length");
  if (bodyless) return whole({}, bodyAt_, expect);
  if (expect.streamLimit >= 0) {
    // Compared as it comes and not kept.
    std::string_view piece = std::string_view(in).substr(bodyAt_);
    if (fixture.large.substr(static_cast<std::size_t>(streamed_), piece.size()) != piece)
      return wrong("body differs from the file");
    streamed_ += static_cast<long>(piece.size());
    in.resize(bodyAt_);
    if (streamed_ >= expect.streamLimit) return enough();
    return {};
  }
  if (head.field("transfer-encoding")) return chunks(in, expect);
  if (length) {
    std::size_t need = bodyAt_ + static_cast<std::size_t>(std::strtoull(length->c_str(), nullptr, 10));
    if (in.size() < need) return {};
    return whole(std::string_view(in).substr(bodyAt_, need - bodyAt_), need, expect);
  }
  return {};  // runs to the end of the stream
}

// Decodes chunks as they arrive.
Reading AnswerReader::chunks(const std::string& in, const Expect& expect) {
  for (;;) {
    std::size_t line = in.find("\r\n", chunkAt_);
    if (line == std::string::npos) {
      if (in.size() - chunkAt_ > 32) return wrong("chunk size line too long");
      return {};
    }
    std::string_view size = std::string_view(in).substr(chunkAt_, line - chunkAt_);
    bool valid = !size.empty() && (size == "0" || size[0] != '0');
    for (char ch : size) valid = valid && isLowerHex(ch);
    if (!valid) return wrong("malformed chunk size '" + std::string(size) + "'");
    std::size_t bytes = std::strtoull(std::string(size).c_str(), nullptr, 16);
    std::size_t data = line + 2;
    if (in.size() < data + bytes + 2) return {};
    if (in.compare(data + bytes, 2, "\r\n") != 0) return wrong("chunk not followed by CR LF");
    if (bytes == 0) return whole(chunkedBody_, data + 2, expect);
    chunkedBody_.append(in, data, bytes);
    chunkAt_ = data + bytes + 2;
  }
}

Reading AnswerReader::atEnd(const std::string& in, const Expect& expect, const char* error) const {
  if (!expect.raw.empty()) {
    if (in == expect.raw) return enough();
    return wrong(error ? std::string("reset before the whole answer: ") + error
                       : std::string("answer differs from the server's own refusal"));
  }
  if (head_ && !expect.head && !head_->field("content-length") && !head_->field("transfer-encoding")) {
    // A body that runs to the end of the stream.
    if (error) return wrong(std::string("reset in a body ended by close: ") + error);
    return whole(std::string_view(in).substr(bodyAt_), in.size(), expect);
  }
  return wrong(std::string(error ? "reset" : "end of stream") + (head_ ? " in the body" : " before the answer") +
               (error ? std::string(": ") + error : ""));
}

}  // namespace soak
