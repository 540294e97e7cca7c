#include "server/static/static_file_handler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "server/http/plain_error.hpp"
#include "server/http/short_copy.hpp"
#include "server/routing/path_text.hpp"
#include "server/static/content_delivery.hpp"
#include "server/static/directory_listing.hpp"

namespace site {

namespace {

constexpr std::string_view indexSuffix = "/index.html";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A directory is named with a trailing slash and anything else without one:
// the relative target ("name/" or "../name") that puts `requestPath` right,
// or nothing when it is right already.
std::optional<std::string> slashRedirectTarget(std::string_view requestPath, bool isDirectory) {
  bool slashEnded = !requestPath.empty() && requestPath.back() == '/';
  if (isDirectory == slashEnded) return std::nullopt;
  std::string target(isDirectory ? "" : "../");
  target.append(lastElement(requestPath));
  if (isDirectory) target.push_back('/');
  return target;
}

}  // namespace

StaticFileHandler::StaticFileHandler(std::string root, PlainLogger& logger, ContentTypeTable& types)
    : root_(std::move(root)),
      cleanRoot_(lexicalClean(root_.empty() ? std::string_view(".") : std::string_view(root_))),
      logger_(&logger),
      types_(&types) {}

// A path that is clean already (the usual case) is served as it is, without
// a frame of this function's own.
Task<void> StaticFileHandler::handle(ResponseSink& sink, IncomingRequest& request) {
  std::string& path = request.url.path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string storage;
  std::string_view name = lexicalClean(path, storage);
  if (name.data() == path.data()) return serveName(sink, request, name);
  return serveCleaned(sink, request, std::string(name));
}

Task<void> StaticFileHandler::serveCleaned(ResponseSink& sink, IncomingRequest& request,
                                                      std::string name) const {
  co_await serveName(sink, request, name);
}

Task<void> StaticFileHandler::serveName(ResponseSink& sink, IncomingRequest& request,
                                                   std::string_view name) const {
  const std::string& requestPath = request.url.path;
  // Before the file system is touched: the page need not exist.
  if (endsWith(requestPath, indexSuffix)) {
    redirectRelative(sink, request, "./");
    co_return;
  }

  // Declared before the index page, so it is closed after it.
  auto opened = openCleaned(name);
  if (!opened) {
    ErrorAnswer answer = statusForError(opened.error());
    co_await sendPlainError(sink, answer.message, answer.status);
    co_return;
  }
  auto facts = opened->facts();
  if (!facts) {
    ErrorAnswer answer = statusForError(facts.error());
    co_await sendPlainError(sink, answer.message, answer.status);
    co_return;
  }
  if (std::optional<std::string> target = slashRedirectTarget(requestPath, facts->isDirectory)) {
    redirectRelative(sink, request, *target);
    co_return;
  }

  std::optional<OpenedObject> index;
  if (facts->isDirectory) openIndexPageFor(name, index);
  SiteFile& chosen = index ? index->file : *opened;
  const FileFacts& chosenFacts = index ? index->facts : *facts;

  if (chosenFacts.isDirectory) {
    co_await listDirectory(sink, request, chosen, chosenFacts, *logger_);
    co_return;
  }
  co_await deliverContent(sink, request, chosenFacts.name, chosenFacts.modTime, chosenFacts.size,
                          chosen.descriptor(), *types_);
}

void StaticFileHandler::openIndexPageFor(std::string_view directoryName, std::optional<OpenedObject>& index) const {
  std::string indexName(directoryName == "/" ? std::string_view() : directoryName);
  // A clean name without a trailing slash stays clean with this suffix.
  indexName.append(indexSuffix);
  auto opened = openCleaned(indexName);
  if (!opened) return;
  // The facts are read where the file stays: their name views its path.
  index.emplace(OpenedObject{std::move(*opened), {}});
  auto facts = index->file.facts();
  if (!facts) {
    index.reset();
    return;
  }
  index->facts = *facts;
}

std::expected<SiteFile, FileFailure> StaticFileHandler::openInRoot(std::string_view name) const {
  std::string storage;
  std::string_view cleaned;
  if (name.starts_with('/')) {
    cleaned = lexicalClean(name, storage);
  } else {
    std::string rooted;
    rooted.reserve(name.size() + 1);
    rooted.push_back('/');
    rooted.append(name);
    storage = lexicalClean(rooted);
    cleaned = storage;
  }
  return openCleaned(cleaned);
}

namespace {

std::expected<SiteFile, FileFailure> unsafePathFailure() {
  return std::unexpected(FileFailure{FailureClass::other, 0, "http: invalid or unsafe file path"});
}

char* copyPathText(char* out, std::string_view text) {
  copyShort(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

// One result object on every way out, so that it is made in place.
std::expected<SiteFile, FileFailure> StaticFileHandler::openCleaned(std::string_view cleaned) const {
  const bool isUnsafe = cleaned.find('\0') != std::string::npos;
  std::expected<SiteFile, FileFailure> file = isUnsafe ? unsafePathFailure() : SiteFile::open(joinToRoot(cleaned));
  if (!file && !isUnsafe) {
    std::string fullPath = joinToRoot(cleaned);
    FileFailure failure = reclassifyOpenError(std::move(file.error()), fullPath);
    keepSparePath(std::move(fullPath));
    file.error() = std::move(failure);
  }
  return file;
}

// Cleaning the clean root joined to a clean rooted path only drops the
// slash or the "." between them.
// A path too long for a string's own bytes goes into a spare string of a
// closed file where the thread has one.
std::string StaticFileHandler::joinToRoot(std::string_view cleaned) const {
  const std::string_view root = cleanRoot_;
  std::string_view first = root, second = cleaned;
  if (cleaned == "/") {
    second = {};
  } else if (root == ".") {
    first = {};
    second = cleaned.substr(1);
  } else if (root == "/") {
    first = {};
  }
  const std::size_t size = first.size() + second.size();
  std::string fullPath;
  if (size > pathBytesInPlace) fullPath = takeSparePath();
  fullPath.resize_and_overwrite(size, [&](char* out, std::size_t) {
    copyPathText(copyPathText(out, first), second);
    return size;
  });
  return fullPath;
}

FileFailure reclassifyOpenError(FileFailure failure, std::string_view fullPath) {
  if (failure.failureClass != FailureClass::other) return failure;
  // Only the elements before the last one: an existing final element that
  // failed for another reason (no free descriptors, say) is a server fault.
  std::size_t lastSlash = fullPath.rfind('/');
  if (lastSlash == std::string_view::npos) return failure;
  std::string_view parents = fullPath.substr(0, lastSlash);
  std::string prefix;
  for (std::size_t at = 0; at < parents.size();) {
    std::size_t end = std::min(parents.find('/', at), parents.size());
    if (end > at) {  // empty elements (a leading "/") are skipped
      prefix.assign(parents.substr(0, end));
      struct stat st;
      if (::stat(prefix.c_str(), &st) != 0) return failure;
      if (!S_ISDIR(st.st_mode)) return FileFailure{FailureClass::notExist, ENOTDIR, "not a directory"};
    }
    at = end + 1;
  }
  return failure;
}

ErrorAnswer statusForError(const FileFailure& failure) {
  switch (failure.failureClass) {
    case FailureClass::notExist:
      return {"404 page not found", 404};
    case FailureClass::permission:
      return {"403 Forbidden", 403};
    case FailureClass::other:
      return {"500 Internal Server Error", 500};
  }
  __builtin_unreachable();
}

void redirectRelative(ResponseSink& sink, const IncomingRequest& request, std::string_view target) {
  // Encoded like listing links, so a name holding "?", "#" or "%" still names itself.
  UrlParts reference;
  reference.path = target;
  std::string location = escapeUrlPath(reference);
  if (!request.url.rawQuery.empty()) location.append("?").append(request.url.rawQuery);
  sink.header().set("Location", location);
  sink.writeStatus(301);
}

}  // namespace site
