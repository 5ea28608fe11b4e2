#pragma once

#include <string>
#include <string_view>

namespace tamso::http {

// Request paths (decoded) that no project handler serves or forwards: a backslash, a colon or a
// NUL anywhere, or a segment that is hidden (".", ".." included) or a dependency folder.
[[nodiscard]] bool refusedPath(std::string_view path);

// A file name that holds keys, certificates or databases, or is an editor's or a backup's copy
// of a file (which would show server code as text): such names are never served.
[[nodiscard]] bool secretFileName(std::string_view name);

// The same rule for Apache, as the alternatives of a case-insensitive FilesMatch pattern.
[[nodiscard]] std::string secretFilePattern();

}  // namespace tamso::http
