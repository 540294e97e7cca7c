#pragma once

// Open files and directories beneath the site root, and what they report
// about themselves. A SiteFile owns its descriptor and closes it when it goes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/static/file_time.hpp"

namespace site {

// Decides the status of an answer: 404, 403 or 500.
enum class FailureClass { notExist, permission, other };

FailureClass classifyErrno(int errorNumber);

// A failed file-system operation. `text` names the operation and the path
// ("open dist/a: permission denied"); the class comes from the error beneath.
struct FileFailure {
  FailureClass failureClass = FailureClass::other;
  int errorNumber = 0;  // 0 when no system error lies beneath
  std::string text;

  static FileFailure fromErrno(int errorNumber, std::string_view operation, std::string_view path);
};

// The object behind an open SiteFile, symbolic links followed.
struct FileFacts {
  bool isDirectory = false;
  // Last element of the path the object was opened by: a view of the
  // SiteFile's path, valid while that SiteFile lives and is not moved.
  std::string_view name;
  std::int64_t size = 0;
  Instant modTime = zeroInstant;
};

// The entries of a directory, held compactly: every name one after another
// in one block, and a small record per entry that says where its name lies.
struct DirectoryEntry {
  std::uint32_t offset = 0;  // of the name in DirectoryEntries::names
  std::uint16_t length = 0;  // names are at most 255 bytes on Linux
  bool isDirectory = false;
};

struct DirectoryEntries {
  // After the last name come namePadding zero bytes of no entry, so that
  // any name can be read a word at a time.
  static constexpr std::size_t namePadding = 16;
  std::string names;  // as stored; never "." or ".."
  std::vector<DirectoryEntry> entries;

  std::size_t size() const { return entries.size(); }
  std::string_view name(const DirectoryEntry& entry) const { return {names.data() + entry.offset, entry.length}; }
};

// Path strings of closed files, kept per thread for the next opens, so that
// a path too long for a string's own bytes is not allocated per request. A
// spare string comes back empty (or new, when none is kept).
// Only a string longer than its own bytes hold is worth keeping.
inline const std::size_t pathBytesInPlace = std::string().capacity();
std::string takeSparePath();
void keepLongPath(std::string&& path);
inline void keepSparePath(std::string&& path) {
  if (path.capacity() > pathBytesInPlace) keepLongPath(std::move(path));
}

class SiteFile {
 public:
  // Opens `path` read-only and close-on-exec, following symbolic links;
  // an interrupted open is repeated.
  static std::expected<SiteFile, FileFailure> open(std::string path);

  SiteFile() = default;
  // For open alone (its key cannot be named elsewhere), public so that the
  // result can be made in place.
  struct OpenKey {
   private:
    friend class SiteFile;
    explicit OpenKey() = default;
  };
  SiteFile(OpenKey, int fd, std::string&& path) : fd_(fd), path_(std::move(path)) {}
  SiteFile(SiteFile&& other) noexcept;
  SiteFile& operator=(SiteFile&& other) noexcept;
  SiteFile(const SiteFile&) = delete;
  SiteFile& operator=(const SiteFile&) = delete;
  ~SiteFile() {
    close();
    keepSparePath(std::move(path_));
  }

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }

  // Bytes read; 0 at the end of the file.
  std::expected<std::size_t, FileFailure> read(char* buffer, std::size_t capacity);
  std::expected<std::int64_t, FileFailure> reposition(std::int64_t offset);
  std::expected<FileFacts, FileFailure> facts() const;
  // Every entry of a directory from its start, unsorted, "." and ".."
  // left out. Entries that vanish while being classified are left out too.
  // `expectedNameBytes` only sizes the names' block up front.
  std::expected<DirectoryEntries, FileFailure> readAllEntries(std::size_t expectedNameBytes = 0);
  void close();

 private:
  int fd_ = -1;
  // A fresh handle is at its start, so reading its entries needs no rewind.
  bool positionMoved_ = false;
  std::string path_;  // as opened, for failure texts and the facts' name
};

enum class EntryKind { directory, other, vanished };

// Kind of the entry `name` of the open directory `dirFd` (whose path is
// `dirPath`), asked without following symbolic links; for file systems whose
// directory records carry no type. Any failure but not-exist fails with
// "lstat <dirPath>/<name>: <message>".
std::expected<EntryKind, FileFailure> queryEntryKind(int dirFd, std::string_view dirPath, std::string_view name);

}  // namespace site
