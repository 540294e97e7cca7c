#include "server/routing/path_text.hpp"

namespace site {

// Plain scans from the end: request paths are short, and a name is found
// in one pass over its own bytes.
std::string_view lastElement(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? "." : "/";
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  return path.substr(start, end - start);
}

}  // namespace site
