#pragma once

#include <filesystem>

namespace tamso {

// The per-user folder for project settings and session folders. Never fails, creates nothing.
[[nodiscard]] std::filesystem::path appDataDirectory();

// The folder holding the run times. Never fails; the path need not exist.
[[nodiscard]] std::filesystem::path runtimeDirectory();

// The rule of `runtimeDirectory` once the environment variable is found empty, with the
// executable's folder and the working folder given, so tests can place both anywhere.
[[nodiscard]] std::filesystem::path runtimeDirectoryBeside(const std::filesystem::path& executableFolder,
                                                           const std::filesystem::path& workingFolder);

}  // namespace tamso
