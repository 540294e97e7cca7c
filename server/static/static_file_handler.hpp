#pragma once

// Maps request paths onto the tree beneath one root directory and answers
// with a file, an index page, a listing, a slash redirect or a plain error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/response_sink.hpp"
#include "server/logging/plain_logger.hpp"
#include "server/routing/path_text.hpp"
#include "server/routing/route_table.hpp"
#include "server/static/content_type_table.hpp"
#include "server/static/site_file.hpp"

namespace site {

inline constexpr std::string_view siteRoot = "./dist";

// An object opened beneath the root, with the facts read from its handle
// (whose name views the file's path: the pair is not moved once read).
struct OpenedObject {
  SiteFile file;
  FileFacts facts;
};

class StaticFileHandler : public CleanPathHandler {
 public:
  // Listings log their read failures to `logger`; file types by extension
  // come from `types`.
  explicit StaticFileHandler(std::string root, PlainLogger& logger = plainLogger(),
                             ContentTypeTable& types = hostContentTypeTable());
  Task<void> handle(ResponseSink& sink, IncomingRequest& request) override;
  // What handle does once it has cleaned the path.
  Task<void> handleCleanPath(ResponseSink& sink, IncomingRequest& request, std::string_view cleanPath) override {
    return serveName(sink, request, cleanPath);
  }

  // Answers for `name`, a cleaned path beginning with "/" (as lexicalClean
  // gives it; it is not cleaned again); the request path (the request's
  // decoded path) decides the redirects.
  Task<void> serveName(ResponseSink& sink, IncomingRequest& request, std::string_view name) const;

  // Opens the object that `name` names beneath the root. Names that clean to
  // something holding a NUL byte are refused; symbolic links are followed
  // wherever they lead.
  std::expected<SiteFile, FileFailure> openInRoot(std::string_view name) const;

 private:
  // Puts into `index` the page that stands in for the directory
  // `directoryName`: its index.html, when that opens and its facts can be
  // read. Any failure leaves `index` empty and the directory in place, and
  // is not reported.
  void openIndexPageFor(std::string_view directoryName, std::optional<OpenedObject>& index) const;
  // serveName for a name that the frame of this call keeps.
  Task<void> serveCleaned(ResponseSink& sink, IncomingRequest& request, std::string name) const;
  // openInRoot for a name that is clean and rooted already.
  std::expected<SiteFile, FileFailure> openCleaned(std::string_view cleaned) const;
  // The path of the clean rooted `cleaned` beneath the root.
  std::string joinToRoot(std::string_view cleaned) const;

  std::string root_;
  std::string cleanRoot_;  // the root, cleaned once; "." for an empty one
  PlainLogger* logger_;     // a pointer, so that handlers stay assignable
  ContentTypeTable* types_;  // likewise
};

// Turns the open failure of `fullPath` into not-exist when an element before
// the last one is not a directory (a/file.txt/x); otherwise returns it as it is.
FileFailure reclassifyOpenError(FileFailure failure, std::string_view fullPath);

struct ErrorAnswer {
  std::string_view message;
  int status;
};

// The one mapping from a failure to the status and text the client sees.
ErrorAnswer statusForError(const FileFailure& failure);

// 301 to `target`, a relative reference percent-encoded as a path, followed
// by the request's raw query when it has one. No body.
void redirectRelative(ResponseSink& sink, const IncomingRequest& request, std::string_view target);

}  // namespace site
