#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace tamso {

// Replaces the settings file at `path` with `data` so that a reader, or the file after a crash,
// holds either the old or the new complete content: the data goes to a temporary
// "language-*.tmp" file in the same folder, reaches the disk, and is renamed over `path`.
// Missing folders are created owner-only; no temporary file outlives the call.
[[nodiscard]] Result<void> savePreferences(const std::filesystem::path& path, std::string_view data);

}  // namespace tamso
