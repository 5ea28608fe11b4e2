#pragma once

#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace tamso {

// The pieces of a "/"-separated path between its slashes, empty ones included: "a//b/" gives
// "a", "", "b", "".
[[nodiscard]] inline std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

// A name that a project never shows or serves: hidden (a leading ".", which covers "." and
// "..") or a dependency folder ("node_modules" in any letter case).
[[nodiscard]] inline bool hiddenOrDependency(std::string_view segment) {
  return segment.starts_with('.') || equalsIgnoringCase(segment, "node_modules");
}

}  // namespace tamso
