#include "server/static/site_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "server/routing/path_text.hpp"
#include "server/logging/system_error_text.hpp"

namespace site {

// Files beyond 2 GiB on 32-bit targets: the build asks glibc for 64-bit offsets.
static_assert(sizeof(off_t) == 8);

namespace {

struct SparePaths {
  static constexpr std::size_t kept = 4;
  // Longer paths are rare: they are not worth holding on to.
  static constexpr std::size_t largest = 1024;
  std::string strings[kept];
  std::size_t count = 0;
};

thread_local SparePaths sparePaths;

// Every request opens and closes a file. The libc wrappers of open and
// close are cancellation points, which in a process with threads switch
// the thread's cancellation on and off around the call; no thread of the
// server is ever cancelled. The calls are the ones the wrappers make (open
// is openat beside the working directory, with the large-file flag the C
// library adds), and so are the results, errno included.
int openReadOnly(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, long{AT_FDCWD}, path, long{flags | __O_LARGEFILE}, 0L));
}

void closeDescriptor(int fd) { ::syscall(SYS_close, long{fd}); }

}  // namespace

std::string takeSparePath() {
  SparePaths& spare = sparePaths;
  if (spare.count == 0) return {};
  std::string path = std::move(spare.strings[--spare.count]);
  path.clear();
  return path;
}

void keepLongPath(std::string&& path) {
  SparePaths& spare = sparePaths;
  if (path.capacity() > SparePaths::largest || spare.count == SparePaths::kept) return;
  spare.strings[spare.count++] = std::move(path);
}

FailureClass classifyErrno(int errorNumber) {
  switch (errorNumber) {
    case ENOENT:
      return FailureClass::notExist;
    case EACCES:
    case EPERM:
      return FailureClass::permission;
    // Other errors, ENOTDIR and ENAMETOOLONG among them, land here and not under notExist.
    default:
      return FailureClass::other;
  }
}

FileFailure FileFailure::fromErrno(int errorNumber, std::string_view operation, std::string_view path) {
  FileFailure failure{classifyErrno(errorNumber), errorNumber, {}};
  std::string message = systemErrorText(errorNumber);
  // The 3 extra characters are the space and the ": ".
  failure.text.reserve(operation.size() + path.size() + message.size() + 3);
  failure.text.append(operation).append(" ").append(path).append(": ").append(message);
  return failure;
}

std::expected<SiteFile, FileFailure> SiteFile::open(std::string path) {
  int fd;
  do {
    // Non-blocking, so that a FIFO or device placed in the tree cannot
    // hold the event loop in open or read; regular files ignore the flag.
    fd = openReadOnly(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    FileFailure failure = FileFailure::fromErrno(errno, "open", path);
    keepSparePath(std::move(path));
    return std::unexpected(std::move(failure));
  }
  return std::expected<SiteFile, FileFailure>(std::in_place, OpenKey(), fd, std::move(path));
}

SiteFile::SiteFile(SiteFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      positionMoved_(other.positionMoved_),
      path_(std::move(other.path_)) {}

SiteFile& SiteFile::operator=(SiteFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    positionMoved_ = other.positionMoved_;
    // The other keeps this path's string, to give it back when it goes.
    path_.swap(other.path_);
  }
  return *this;
}

void SiteFile::close() {
  if (fd_ < 0) return;
  // Linux releases the descriptor even when close reports EINTR, so no retry.
  closeDescriptor(std::exchange(fd_, -1));
}

std::expected<std::size_t, FileFailure> SiteFile::read(char* buffer, std::size_t capacity) {
  if (fd_ < 0) return std::unexpected(FileFailure::fromErrno(EBADF, "read", path_));
  positionMoved_ = true;
  for (;;) {
    ssize_t got = ::read(fd_, buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(FileFailure::fromErrno(errno, "read", path_));
  }
}

std::expected<std::int64_t, FileFailure> SiteFile::reposition(std::int64_t offset) {
  if (fd_ < 0) return std::unexpected(FileFailure::fromErrno(EBADF, "seek", path_));
  positionMoved_ = true;
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return std::unexpected(FileFailure::fromErrno(errno, "seek", path_));
  return static_cast<std::int64_t>(at);
}

// The name views path_: no string per request.
std::expected<FileFacts, FileFailure> SiteFile::facts() const {
  struct stat st;
  // fstat is skipped for a closed object, so errno would be stale and EBADF is reported in its
  // place.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0)
    return std::unexpected(FileFailure::fromErrno(fd_ < 0 ? EBADF : errno, "stat", path_));
  FileFacts facts;
  facts.isDirectory = S_ISDIR(st.st_mode);
  facts.name = lastElement(path_);
  facts.size = static_cast<std::int64_t>(st.st_size);
  facts.modTime = instantFromTimespec(st.st_mtim);
  return facts;
}

std::expected<EntryKind, FileFailure> queryEntryKind(int dirFd, std::string_view dirPath, std::string_view name) {
  // The view need not end in a zero byte, which fstatat requires.
  std::string ownName(name);
  struct stat st;
  if (::fstatat(dirFd, ownName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISDIR(st.st_mode) ? EntryKind::directory : EntryKind::other;
  // Saved at once, because building the path below may change errno.
  int error = errno;
  if (error == ENOENT) return EntryKind::vanished;
  std::string entryPath;
  entryPath.reserve(dirPath.size() + 1 + name.size());
  entryPath.append(dirPath).append("/").append(name);
  return std::unexpected(FileFailure::fromErrno(error, "lstat", entryPath));
}

std::expected<DirectoryEntries, FileFailure> SiteFile::readAllEntries(std::size_t expectedNameBytes) {
  if (fd_ < 0) return std::unexpected(FileFailure::fromErrno(EBADF, "readdirent", path_));
  if (std::exchange(positionMoved_, true)) ::lseek(fd_, 0, SEEK_SET);
  DirectoryEntries read;
  // Growing the block step by step would copy every name read so far each time.
  read.names.reserve(std::min<std::size_t>(expectedNameBytes, std::size_t{1} << 20));
  read.entries.reserve(read.names.capacity() / 16);
  // One read takes the records of about a thousand entries. Names are
  // copied in whole 16-byte blocks, which need no library call: the buffer
  // has room for reading past its last record.
  constexpr std::size_t recordBytes = 65536, blockBytes = 16;
  alignas(dirent64) char buffer[recordBytes + blockBytes];
  std::optional<FileFailure> failure;
  for (;;) {
    ssize_t got = ::getdents64(fd_, buffer, recordBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFailure::fromErrno(errno, "readdirent", path_));
    }
    if (got == 0) break;
    // The names of one read take fewer bytes than its records.
    std::size_t used = read.names.size();
    read.names.resize_and_overwrite(used + static_cast<std::size_t>(got) + blockBytes, [&](char* names, std::size_t) {
      for (ssize_t at = 0; at < got;) {
        const auto* record = reinterpret_cast<const dirent64*>(buffer + at);
        at += record->d_reclen;
        if (record->d_ino == 0) continue;
        std::string_view name(record->d_name);
        if (name == "." || name == "..") continue;
        bool isDirectory = record->d_type == DT_DIR;
        if (record->d_type == DT_UNKNOWN) {
          auto kind = queryEntryKind(fd_, path_, name);
          if (!kind) {
            failure = std::move(kind.error());
            break;
          }
          if (*kind == EntryKind::vanished) continue;
          isDirectory = *kind == EntryKind::directory;
        }
        // Offsets and lengths are small on purpose; a directory beyond them
        // cannot be listed.
        if (used + name.size() > UINT32_MAX || name.size() > UINT16_MAX) {
          failure = FileFailure::fromErrno(EOVERFLOW, "readdirent", path_);
          break;
        }
        read.entries.push_back(
            DirectoryEntry{static_cast<std::uint32_t>(used), static_cast<std::uint16_t>(name.size()), isDirectory});
        for (std::size_t i = 0; i < name.size(); i += blockBytes) std::memcpy(names + used + i, name.data() + i, blockBytes);
        used += name.size();
      }
      return used;
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  read.names.append(DirectoryEntries::namePadding, '\0');
  // The block is held while the page is written: no room to spare.
  if (read.names.capacity() - read.names.size() > read.names.size() / 8) read.names.shrink_to_fit();
  if (read.entries.capacity() - read.entries.size() > read.entries.size() / 8) read.entries.shrink_to_fit();
  return read;
}

}  // namespace site
