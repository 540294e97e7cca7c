/*
 * Picks the last name out of a slash path without allocating.
 */
#include "server/routing/path_text.hpp"

namespace site {

std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  // "/a/b//" is cut to "/a/b" here, then yields "b".
  path = path.substr(0, end + 1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace site
