#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamso {

// The per-user folder for project settings and session folders. Never fails, creates nothing.
[[nodiscard]] std::filesystem::path appDataDirectory();
// The per-user folder for what cannot be rebuilt (the local authority that phones trust): the
// data folder's overrides, else the platform's per-user data folder, not its cache. Never fails,
// creates nothing.
[[nodiscard]] std::filesystem::path lastingDataDirectory();

// Where session folders go when the run times run under another account that cannot reach
// the data folder (the application runs as root, whose home is closed to others): a folder
// that only the privileged can create or change.
[[nodiscard]] std::filesystem::path sharedSessionsDirectory();

// The per-user configuration folder for the language setting: the one `AppData` names when it
// is set, else $XDG_CONFIG_HOME or ~/.config; empty when none is known.
[[nodiscard]] std::filesystem::path userConfigDirectory();
// The user's display language as a locale name such as "ja-JP" (on Linux from the locale
// environment: LANGUAGE, then LC_ALL, LC_MESSAGES, LANG); "en" when none names a language.
[[nodiscard]] std::string systemDisplayLanguage();
// The folder holding the run times. Never fails; the path need not exist.
[[nodiscard]] std::filesystem::path runtimeDirectory();
// This program's own file; empty when the system does not tell.
[[nodiscard]] std::filesystem::path executablePath();

// Where this system gets the run time of `mode` ("apache", "python", "node"), for the message
// that it is missing: the Debian packages that provide it, or where the Windows zips go.
[[nodiscard]] std::string runtimeSource(std::string_view mode);

// The rule of `runtimeDirectory` once the environment variable is found empty, with the
// executable's folder and the working folder given, so tests can place both anywhere.
[[nodiscard]] std::filesystem::path runtimeDirectoryBeside(const std::filesystem::path& executableFolder,
                                                           const std::filesystem::path& workingFolder);

}  // namespace tamso
