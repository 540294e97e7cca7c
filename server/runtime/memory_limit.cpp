#include "server/runtime/memory_limit.hpp"

#include <unistd.h>

#include <utility>

#include "server/runtime/cgroup_files.hpp"

namespace site {
namespace {

using namespace cgroupFiles;

// What one cgroup's limit file says.
struct Level {
  enum Kind { missing, garbled, unlimited, limited } kind;
  std::uint64_t bytes = 0;
};

// v1 writes "no limit" as the largest page count in bytes, about 2^63.
constexpr std::uint64_t unlimitedFrom = std::uint64_t{1} << 62;

Level levelOf(std::optional<std::string> text) {
  if (!text) return {Level::missing};
  std::string_view line = firstLine(*text);
  if (line == "max") return {Level::unlimited};
  auto bytes = positiveNumber(line);
  if (!bytes) return {Level::garbled};
  if (*bytes >= unlimitedFrom) return {Level::unlimited};
  return {Level::limited, *bytes};
}

// The smallest limit from the own cgroup up to the mount's root. The own
// cgroup must have the file; above it, a missing file ends the walk (a
// host's top cgroup has none).
std::optional<std::uint64_t> smallestLimit(const Hierarchy& hierarchy, std::string_view file) {
  std::optional<std::uint64_t> smallest;
  for (std::size_t depth = hierarchy.below.size() + 1; depth-- > 0;) {
    Level level = levelOf(readFile(joined(hierarchy.directoryAt(depth), file)));
    if (level.kind == Level::garbled) return std::nullopt;
    if (level.kind == Level::missing) {
      if (depth == hierarchy.below.size()) return std::nullopt;
      break;
    }
    if (level.kind == Level::limited && (!smallest || level.bytes < *smallest)) smallest = level.bytes;
  }
  return smallest;
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text == "0") return 0;
  return positiveNumber(text);
}

}  // namespace

std::optional<MemoryLimit> MemoryLimit::ofCgroup(std::string_view root) {
  OwnCgroups own = ownCgroups(root, "memory");
  // In the unified hierarchy, memory.max exists only where the memory
  // controller is enabled; on a hybrid host the v1 hierarchy holds it.
  if (own.unified) {
    std::string dir = own.unified->ownDirectory();
    if (::access(joined(dir, "memory.max").c_str(), F_OK) == 0) {
      auto limit = smallestLimit(*own.unified, "memory.max");
      if (!limit) return std::nullopt;
      return MemoryLimit(*limit, joined(dir, "memory.current"), joined(dir, "memory.stat"), "");
    }
  }
  if (!own.v1) return std::nullopt;
  std::string dir = own.v1->ownDirectory();
  auto limit = smallestLimit(*own.v1, "memory.limit_in_bytes");
  if (!limit) return std::nullopt;
  return MemoryLimit(*limit, joined(dir, "memory.usage_in_bytes"), joined(dir, "memory.stat"), "total_");
}

std::optional<std::uint64_t> MemoryLimit::readUse() const {
  auto usageText = readFile(usageFile_);
  if (!usageText) return std::nullopt;
  auto usage = number(firstLine(*usageText));
  auto stat = readFile(statFile_);
  if (!usage || !stat) return std::nullopt;
  std::uint64_t filePages = 0;
  for (std::string_view line : split(*stat, '\n')) {
    if (!line.starts_with(statPrefix_)) continue;
    line.remove_prefix(statPrefix_.size());
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view key = line.substr(0, blank);
    if (key != "active_file" && key != "inactive_file") continue;
    auto value = number(line.substr(blank + 1));
    if (!value) return std::nullopt;
    filePages += *value;
  }
  return *usage > filePages ? *usage - filePages : 0;
}

}  // namespace site
