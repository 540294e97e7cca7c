#include "server/http/response_head.hpp"

#include <charconv>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "server/http/ascii.hpp"
#include "server/http/reason_phrase.hpp"

namespace site {
namespace {

// Byte order of names. Most names already differ in their first byte, which
// then decides without a call to compare the rest.
bool nameBefore(const std::string& a, const std::string& b) {
  // An empty name reads its terminating zero here, which sorts first.
  const auto firstA = static_cast<unsigned char>(a[0]);
  const auto firstB = static_cast<unsigned char>(b[0]);
  if (firstA != firstB) return firstA < firstB;
  return std::string_view(a) < std::string_view(b);
}

// The handler's fields in byte order of their names; values of one name
// keep their order. The map itself is left as it is.
class SortedFields {
 public:
  explicit SortedFields(std::span<const HeaderMap::Field> fields) {
    if (fields.size() > inlineCount) overflow_.resize(fields.size());
    order_ = fields.size() > inlineCount ? overflow_.data() : inline_;
    count_ = fields.size();
    for (std::size_t i = 0; i < count_; ++i) {
      const HeaderMap::Field* field = &fields[i];
      std::size_t j = i;
      for (; j > 0 && nameBefore(field->name, order_[j - 1]->name); --j)
        order_[j] = order_[j - 1];
      order_[j] = field;
    }
  }
  const HeaderMap::Field* const* begin() const { return order_; }
  const HeaderMap::Field* const* end() const { return order_ + count_; }

 private:
  static constexpr std::size_t inlineCount = 16;
  const HeaderMap::Field* inline_[inlineCount];
  std::vector<const HeaderMap::Field*> overflow_;
  const HeaderMap::Field** order_;
  std::size_t count_ = 0;
};

// Copies up to 32 bytes with fixed-size moves, which need no library call:
// two that overlap cover any length between their size and twice it. Reads
// nothing outside the source.
[[gnu::always_inline]] inline void copyShort(char* out, const char* from, std::size_t size) {
  auto two = [&](auto word) {
    std::memcpy(&word, from, sizeof word);
    decltype(word) last;
    std::memcpy(&last, from + size - sizeof word, sizeof word);
    std::memcpy(out, &word, sizeof word);
    std::memcpy(out + size - sizeof word, &last, sizeof word);
  };
  using Sixteen = char __attribute__((vector_size(16)));
  if (size >= 16) two(Sixteen{});
  else if (size >= 8) two(std::uint64_t{});
  else if (size >= 4) two(std::uint32_t{});
  else
    for (std::size_t i = 0; i < size; ++i) out[i] = from[i];
}

[[gnu::always_inline]] inline void copyBytes(char* out, std::string_view bytes) {
  if (bytes.size() <= 32) copyShort(out, bytes.data(), bytes.size());
  else std::memcpy(out, bytes.data(), bytes.size());
}

// Collects the head in the room of a write buffer; a head larger than the
// room spills the rest into `spill`, written right after.
class HeadWriter {
 public:
  HeadWriter(HeadRoom& room, std::string& spill) : room_(room), spill_(spill) {}
  void put(std::string_view bytes) {
    if (spill_.empty() && bytes.size() <= room_.room - room_.used) {
      if (!bytes.empty()) std::memcpy(room_.data + room_.used, bytes.data(), bytes.size());
      room_.used += bytes.size();
      return;
    }
    spill_.append(bytes);
  }
  // "Name: value" CRLF, in one piece when the buffer has room for it.
  [[gnu::always_inline]] void putField(std::string_view name, std::string_view value) {
    const std::size_t size = name.size() + value.size() + 4;
    char* out = spill_.empty() && size <= room_.room - room_.used ? room_.data + room_.used : nullptr;
    if (out == nullptr) {
      put(name);
      put(": ");
      put(value);
      put("\r\n");
      return;
    }
    copyBytes(out, name);
    out += name.size();
    out[0] = ':';
    out[1] = ' ';
    copyBytes(out + 2, value);
    out += 2 + value.size();
    out[0] = '\r';
    out[1] = '\n';
    room_.used += size;
  }
  void putCleanedField(std::string_view name, std::string_view value) {
    if (fieldValueIsClean(value)) {
      putField(name, value);
      return;
    }
    put(name);
    put(": ");
    value = trimBlanksAndLineEnds(value);
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '\r' && value[i] != '\n') continue;
      put(value.substr(start, i - start));
      put(" ");
      start = i + 1;
    }
    put(value.substr(start));
    put("\r\n");
  }

 private:
  HeadRoom& room_;
  std::string& spill_;
};

}  // namespace

void writeResponseHead(HeadRoom& room, std::string& spill, bool http11, int status, const HeaderMap& header,
                       const ResponseHeadPlan& plan) {
  HeadWriter out(room, spill);
  const std::string_view reason = status == 200 ? std::string_view() : reasonPhrase(status);
  char line[64];
  if (status == 200) {
    out.put(http11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n");
  } else if (status >= 100 && status <= 999 && reason.size() <= sizeof line - 15) {
    // The line is put together here and goes to the buffer in one piece.
    std::memcpy(line, http11 ? "HTTP/1.1 " : "HTTP/1.0 ", 9);
    line[9] = static_cast<char>('0' + status / 100);
    line[10] = static_cast<char>('0' + status / 10 % 10);
    line[11] = static_cast<char>('0' + status % 10);
    line[12] = ' ';
    reason.copy(line + 13, reason.size());
    line[13 + reason.size()] = '\r';
    line[14 + reason.size()] = '\n';
    out.put(std::string_view(line, 15 + reason.size()));
  } else {
    out.put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    char code[4];
    auto [end, ignored] = std::to_chars(code, code + sizeof code, status);
    out.put(std::string_view(code, end - code));
    out.put(" ");
    out.put(reason);
    out.put("\r\n");
  }

  const bool cleanMarksHold = header.cleanMarksHold();
  auto putHandlerField = [&](const HeaderMap::Field& field) __attribute__((always_inline)) {
    const std::string_view name = field.name;
    // The length tells the names that may be left out from all others but
    // a few.
    switch (name.size()) {
      case 10: if (plan.skipConnection && name == "Connection") return; break;
      case 12: if (plan.skipContentType && name == "Content-Type") return; break;
      case 14: if (plan.skipContentLength && name == "Content-Length") return; break;
      case 17: if (plan.skipTransferEncoding && name == "Transfer-Encoding") return; break;
      default: break;
    }
    // What the server set itself is known clean; the rest is checked at
    // every write.
    if (field.clean && cleanMarksHold) return out.putField(name, field.value);
    if (!isToken(name)) return;
    out.putCleanedField(name, field.value);
  };
  if (header.inNameOrder()) {
    for (const HeaderMap::Field& field : header.fields()) putHandlerField(field);
  } else {
    for (const HeaderMap::Field* field : SortedFields(header.fields())) putHandlerField(*field);
  }

  // The framing's own fields, in this order; an empty value is one not added.
  const std::pair<std::string_view, std::string_view> added[] = {
      {"Date", plan.hasDate ? std::string_view(plan.date, sizeof plan.date) : std::string_view()},
      {"Content-Length", std::string_view(plan.contentLength, plan.contentLengthSize)},
      {"Content-Type", plan.contentType},
      {"Connection", plan.connection},
      {"Transfer-Encoding", plan.addChunked ? "chunked" : std::string_view()},
  };
  for (const auto& [name, value] : added)
    if (!value.empty()) out.putField(name, value);
  out.put("\r\n");
}

}  // namespace site
