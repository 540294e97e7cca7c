/*
 * Works out which cgroup directory belongs to this process. ownCgroups reads both proc files,
 * takes a cgroup path from the lines of one and has findHierarchy search the other for a mount of
 * the matching kind that covers it. The result keeps the mount point and the path elements below
 * it apart, so directoryAt can build the directory of any level between them. Parsing works on
 * views into the two texts, which stay alive until ownCgroups returns; a Hierarchy owns its
 * strings.
 */
#include "server/runtime/cgroup_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace site::cgroupFiles {
namespace {

// mountinfo writes a space, tab, newline or backslash of a path as \ooo.
std::string unescapeMountPath(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash without three octal digits after it is copied as it is. "\040" gives 0 * 64 + 4
    // * 8 + 0 = 32, a space.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + i + 1, text.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}


// Where the cgroup `path` of /proc/self/cgroup lies, given the mountinfo lines
// of that hierarchy's file system. In a container the mount's root is usually
// the container's own cgroup while /proc/self/cgroup may still name the full
// path, so the mount's root is taken off the front.
std::optional<Hierarchy> findHierarchy(std::string_view root, std::string_view mountinfo, std::string_view path,
                                       bool (*isWanted)(std::string_view type, std::string_view options,
                                                        std::string_view controller),
                                       std::string_view controller) {
  if (!path.starts_with('/')) return std::nullopt;
  for (std::string_view line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of fields before "-" varies, so the type and the options are counted from the
    // dash, while the root and the mount point have fixed places, 3 and 4.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    if (!isWanted(dash[1], dash[3], controller)) continue;
    std::string mountRoot = unescapeMountPath(fields[3]);
    std::string_view rest = path;
    if (mountRoot != "/") {
      // The match must end at an element boundary: root "/a" turns "/a/b" into "/b" but does not
      // match "/ab".
      if (!rest.starts_with(mountRoot) || (rest.size() > mountRoot.size() && rest[mountRoot.size()] != '/'))
        continue;
      rest.remove_prefix(mountRoot.size());
    }
    Hierarchy hierarchy{joined(root, unescapeMountPath(fields[4])), {}};
    for (std::string_view part : split(rest, '/')) {
      // Ends the whole search, not just this line, so no element of below can climb out of the
      // mount point.
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") hierarchy.below.emplace_back(part);
    }
    return hierarchy;
  }
  return std::nullopt;
}

bool isCgroup2(std::string_view type, std::string_view, std::string_view) { return type == "cgroup2"; }

bool isCgroup1Of(std::string_view type, std::string_view options, std::string_view controller) {
  return type == "cgroup" && contains(split(options, ','), controller);
}

}  // namespace

// "/a" + "b" is "/a/b"; the root "/" adds nothing.
std::string joined(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  while (name.starts_with('/')) name.remove_prefix(1);
  path += name;
  return path;
}

// Kernel files are small; a read error counts as a missing file.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Keeps empty parts: "a\n" gives "a" and "", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool contains(const std::vector<std::string_view>& parts, std::string_view wanted) {
  return std::find(parts.begin(), parts.end(), wanted) != parts.end();
}

std::optional<std::uint64_t> positiveNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses "12x"; a
  // value too large for 64 bits comes back as an error.
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// Depth 0 is the mount point itself; a depth past the last element gives the process's own
// directory.
std::string Hierarchy::directoryAt(std::size_t depth) const {
  std::string dir = mountPoint;
  for (std::size_t i = 0; i < depth && i < below.size(); ++i) dir = joined(dir, below[i]);
  return dir;
}

OwnCgroups ownCgroups(std::string_view root, std::string_view controller) {
  OwnCgroups found;
  auto cgroups = readFile(joined(root, "proc/self/cgroup"));
  auto mountinfo = readFile(joined(root, "proc/self/mountinfo"));
  if (!cgroups || !mountinfo) return found;
  for (std::string_view line : split(*cgroups, '\n')) {
    // "ID:CONTROLLERS:PATH"; the path itself may hold a colon.
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      // A line whose search found nothing leaves this unset, so a later line may still fill it.
      if (!found.unified) found.unified = findHierarchy(root, *mountinfo, path, isCgroup2, controller);
    } else if (contains(split(controllers, ','), controller)) {
      if (!found.v1) found.v1 = findHierarchy(root, *mountinfo, path, isCgroup1Of, controller);
    }
  }
  return found;
}

}  // namespace site::cgroupFiles
