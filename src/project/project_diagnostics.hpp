#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "project/project_options.hpp"

namespace tamso {

// Warnings (catalog keys) for a project that has just started with its validated options:
// "server.productionRedirect" when an Apache project's ".htaccess" files redirect to HTTPS
// or to absolute addresses, which a preview on this PC or the LAN cannot follow.
[[nodiscard]] std::vector<std::string> projectDiagnostics(const std::filesystem::path& root,
                                                          const ProjectOptions& options);

// Whether a ".htaccess" file below `folders` has a line naming "http://", "https://" or
// "%{HTTPS}". The scan visits at most 4096 entries over all folders and reads at most the
// first 64 KiB of each file, so a huge project cannot stall a start.
[[nodiscard]] bool hasProductionRedirect(const std::vector<std::filesystem::path>& folders);

}  // namespace tamso
