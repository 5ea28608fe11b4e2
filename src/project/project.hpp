#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/path_segments.hpp"
#include "project/project_options.hpp"

namespace tamso {

// Whether `name` ends in a page extension: ".html", ".htm" or ".php" in any letter case.
[[nodiscard]] bool pageFile(std::string_view name);

// Whether `path` lies inside the folder `root` (or is `root`) once symbolic links are resolved.
// A path that cannot be resolved, for instance because it does not exist, is not inside.
[[nodiscard]] bool withinProject(const std::filesystem::path& root, const std::filesystem::path& path);

// `path` made absolute (against the working folder) and lexically cleaned, without a trailing
// separator; nothing for an empty path or when the working folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> cleanAbsolutePath(std::string_view path);

// Whether the tree below `root` holds a ".htaccess" file or a ".php" entry outside hidden and
// dependency folders. Links are judged by their own names and never followed.
[[nodiscard]] bool treeHasPhpSign(const std::filesystem::path& root);

// Checks the options of the project folder `root` (absolute, cleaned, an existing folder) and
// settles how it is served. The result has a concrete mode ("static", "apache", "python" or
// "node") and the mappings in normal form (URL without trailing "/", target absolute); entry
// path and PHP flag are unchanged. The submitted mode, not the detected one, is what gets
// stored, so detection runs again at the next start.
[[nodiscard]] Result<ProjectOptions> validateProject(const std::filesystem::path& root, const ProjectOptions& options);

}  // namespace tamso
