#include "http/path_rules.hpp"

#include "platform/path_segments.hpp"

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
  return std::ranges::any_of(pathSegments(path), [](std::string_view segment) {
    return segment.starts_with('.') || equalsIgnoringCase(segment, "node_modules");
  });
}

}  // namespace tamso::http
