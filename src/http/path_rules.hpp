#pragma once

#include <string_view>

namespace tamso::http {

// Request paths (decoded) that no project handler serves or forwards: a backslash, a colon or a
// NUL anywhere, or a segment that is hidden (".", ".." included) or a dependency folder.
[[nodiscard]] bool refusedPath(std::string_view path);

}  // namespace tamso::http
