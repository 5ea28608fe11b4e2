#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamso {

// Accepts an empty entry path (the folder's default page) or the "/"-separated path of an
// existing HTML or PHP page inside `root` (an absolute, cleaned path); else "error.entryFile".
[[nodiscard]] Result<void> validateEntryPath(const std::filesystem::path& root, std::string_view entryPath);

// The entry path escaped as a URL path, without a leading "/"; empty for an empty entry path.
// Preview addresses end in "/", so the result is appended to them as is.
[[nodiscard]] std::string entryURLPath(std::string_view entryPath);

}  // namespace tamso
