#include <string.h>

#include "server/routing/path_text.hpp"

namespace site {

std::string_view lastElement(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? "." : "/";
  // The library's backward search: a byte loop costs more on most names.
  const void* slash = ::memrchr(path.data(), '/', end);
  const std::size_t start = slash == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1;
  return path.substr(start, end - start);
}

}  // namespace site
