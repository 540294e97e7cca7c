#include "server/static/content_type.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "server/http/plain_error.hpp"

namespace site {
namespace {

// Fills as much of the buffer as the descriptor yields; a failed read just
// ends the sniff with what arrived. The file is at its start: positioned
// reads from offset 0 leave it there, so it needs no repositioning after
// the sniff. A descriptor that cannot take them (a pipe) is read plainly,
// and `positioned` is cleared: it must then be repositioned.
std::size_t readSniffBytes(int fd, std::array<char, sniffLengthBytes>& buffer, bool& positioned) {
  std::size_t filled = 0;
  positioned = true;
  while (filled < buffer.size()) {
    char* at = buffer.data() + filled;
    const std::size_t want = buffer.size() - filled;
    ssize_t got = positioned ? ::pread(fd, at, want, static_cast<off_t>(filled)) : ::read(fd, at, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ESPIPE && positioned) {
      positioned = false;
      continue;
    }
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace

std::string_view typeByExtension(std::string_view extension) {
  return hostContentTypeTable().typeByExtension(extension);
}

std::string_view fileExtension(std::string_view fileName) {
  for (std::size_t i = fileName.size(); i-- > 0;) {
    if (fileName[i] == '.') return fileName.substr(i);
    if (fileName[i] == '/') break;
  }
  return {};
}

std::optional<std::string_view> contentTypeByName(ResponseSink& sink, std::string_view fileName,
                                                  ContentTypeTable& types) {
  HeaderMap& header = sink.header();
  if (header.has("Content-Type")) return std::nullopt;
  std::string_view extension = fileExtension(fileName);
  if (extension.empty()) return std::nullopt;
  const ContentTypeTable::TypeText type = types.typeLineByExtension(extension);
  if (type.text.empty()) return std::nullopt;
  // The field is absent, as just seen.
  if (type.clean) header.addClean("Content-Type", CleanFieldValue::formatted(type.text));
  else header.add("Content-Type", type.text);
  return type.text;
}

Task<std::optional<std::string_view>> sniffContentTypeOf(ResponseSink& sink, int fd, SniffedStart* start) {
  std::array<char, sniffLengthBytes> own;
  std::array<char, sniffLengthBytes>& buffer = start != nullptr ? start->bytes : own;
  bool positioned = true;
  std::size_t filled = readSniffBytes(fd, buffer, positioned);
  if (start != nullptr) start->size = filled;
  std::string_view type = sniffContentType(std::string_view(buffer.data(), filled));
  // The body is sent from the start, so the sniffed bytes must be read again.
  if (!positioned && ::lseek(fd, 0, SEEK_SET) != 0) {
    co_await sendPlainError(sink, "seeker can't seek", 500);
    co_return std::nullopt;
  }
  // The types of the sniffing table are constants, each clean.
  sink.header().setClean("Content-Type", CleanFieldValue::formatted(type));
  co_return type;
}

std::optional<std::string_view> knownContentType(ResponseSink& sink, std::string_view fileName,
                                                 ContentTypeTable& types) {
  if (std::optional<std::string_view> byName = contentTypeByName(sink, fileName, types)) return byName;
  if (sink.header().has("Content-Type")) return sink.header().get("Content-Type");
  return std::nullopt;
}

Task<std::optional<std::string>> chooseContentType(ResponseSink& sink, std::string_view fileName,
                                                              int fd) {
  if (std::optional<std::string_view> known = knownContentType(sink, fileName)) co_return std::string(*known);
  std::optional<std::string_view> sniffed = co_await sniffContentTypeOf(sink, fd);
  if (!sniffed) co_return std::nullopt;
  co_return std::string(*sniffed);
}

}  // namespace site
