#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace tamso {

// Whether `name` ends in a page extension: ".html", ".htm" or ".php" in any letter case.
[[nodiscard]] bool pageFile(std::string_view name);

// Whether `path` lies inside the folder `root` (or is `root`) once symbolic links are resolved.
// A path that cannot be resolved, for instance because it does not exist, is not inside.
[[nodiscard]] bool withinProject(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether a name is hidden (leading ".") or a dependency folder: such segments are never
// part of a project's pages, URLs or detection.
[[nodiscard]] bool hiddenOrDependency(std::string_view segment);

}  // namespace tamso
