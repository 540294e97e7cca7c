#pragma once

// Content type of a file answer: a type the response already carries, else
// the file extension's entry in the content-type table, else a sniff of the
// file's first bytes.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/runtime/task.hpp"

#include "server/static/content_type_table.hpp"
#include "server/http/sniff_content_type.hpp"
#include "server/http/response_sink.hpp"

namespace site {

// Type registered for a file extension (".html"), or empty. Uses the
// process-wide table over the host's MIME databases, loaded on first use.
std::string_view typeByExtension(std::string_view extension);

// The extension of a file name: from its last "." on, or empty.
std::string_view fileExtension(std::string_view fileName);

// Decides the Content-Type of a file answer (response field, extension,
// sniffing the first 512 bytes of `fd` and rewinding it) and stores it in the
// sink. Returns the type, or nullopt when a 500 answer has been sent.
Task<std::optional<std::string>> chooseContentType(ResponseSink& sink, std::string_view fileName,
                                                              int fd);

// What chooseContentType decides when it need not look at the file: the
// extension's type in `types` for a sink without a Content-Type, stored in
// the sink (the view stays valid for the table's life). nullopt when only
// chooseContentType can decide.
std::optional<std::string_view> contentTypeByName(ResponseSink& sink, std::string_view fileName,
                                                  ContentTypeTable& types = hostContentTypeTable());

// What chooseContentType decides without reading the file: the type the
// sink carries already, else the extension's, stored in the sink. The view
// lasts until the sink's Content-Type changes; nullopt when only sniffing
// can decide.
std::optional<std::string_view> knownContentType(ResponseSink& sink, std::string_view fileName,
                                                 ContentTypeTable& types = hostContentTypeTable());

// The first bytes of a file as a sniff read them, for a caller that sends
// them instead of reading them again.
struct SniffedStart {
  std::array<char, sniffLengthBytes> bytes;
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// The part of chooseContentType that reads the file, for a sink without a
// Content-Type and a name whose extension has no entry: sniffs the first 512
// bytes of `fd`, rewinds it and stores the type in the sink. Returns the type
// (valid for the process's life), or nullopt when a 500 answer has been sent.
// `start`, when given, receives the bytes read.
Task<std::optional<std::string_view>> sniffContentTypeOf(ResponseSink& sink, int fd, SniffedStart* start = nullptr);

}  // namespace site
