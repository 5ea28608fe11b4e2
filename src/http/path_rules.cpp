#include "http/path_rules.hpp"

#include "platform/path_segments.hpp"

#include <algorithm>

namespace tamso::http {

bool refusedPath(std::string_view path) {
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return true;
  return std::ranges::any_of(pathSegments(path), hiddenOrDependency);
}

}  // namespace tamso::http
