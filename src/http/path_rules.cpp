#include "http/path_rules.hpp"

#include <algorithm>
#include <cctype>

namespace tamso::http {

namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](unsigned char a, unsigned char b) { return std::tolower(a) == b; });
}

}  // namespace

bool refusedPath(std::string_view path) {
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.starts_with('.') || equalsIgnoringCase(segment, "node_modules")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace tamso::http
