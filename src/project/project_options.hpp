#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tamso {

// An extra URL path served from a file or folder outside the project (Apache mode only).
struct URLMapping {
  std::string url;
  std::string target;

  friend bool operator==(const URLMapping&, const URLMapping&) = default;
};

// What the user chose for a project folder; stored per folder and exchanged with the page.
struct ProjectOptions {
  std::string mode;       // "auto" (or empty), "static", "apache", "python" or "node"
  std::string entryPath;  // "/"-separated, relative to the project; empty for the default page
  bool phpHtml = false;   // hand ".html" and ".htm" pages to PHP too
  // Absent and empty are kept apart because the stored file tells them apart (null or []).
  std::optional<std::vector<URLMapping>> mappings;
  // A single-page app routes in the browser: a page address it made up (no extension, no file)
  // gets the entry page instead of a 404. Static sites only; a back end routes by itself.
  bool singlePageApp = false;
  // Pages reload (or swap their style sheets) when a file of the project changes.
  bool liveReload = false;

  friend bool operator==(const ProjectOptions&, const ProjectOptions&) = default;
};

// The JSON form: keys "mode", "entryPath", "phpHtml", "mappings", "singlePageApp", "liveReload"
// in this order, each mapping "url" then "target", "mappings" null when absent.
void to_json(nlohmann::ordered_json& json, const ProjectOptions& options);

// The compact JSON form of `to_json`, without a line break at the end.
[[nodiscard]] std::string encodeProjectOptions(const ProjectOptions& options);

// Reads options leniently: keys match in any letter case, unknown keys are ignored, a value of
// the wrong type leaves only its own field at the default, and text that is not JSON gives
// the defaults. A later key wins over an earlier one that names the same field.
[[nodiscard]] ProjectOptions decodeProjectOptions(std::string_view text);

// The settings file of `folder`: <data folder>/projects/<sha-256 of the path's bytes>.json.
// The path is hashed exactly as given, so callers pass one absolute, cleaned form.
[[nodiscard]] std::filesystem::path projectSettingsPath(const std::filesystem::path& folder);

// The saved options of `folder`, or the defaults when there are none or they cannot be read.
[[nodiscard]] ProjectOptions loadProjectOptions(const std::filesystem::path& folder);

// Replaces the settings file of `folder` atomically, creating its folders owner-only.
[[nodiscard]] Result<void> saveProjectOptions(const std::filesystem::path& folder, const ProjectOptions& options);

}  // namespace tamso
