#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tamso {

// A sub-folder or page file that the user may pick.
struct FolderCandidate {
  std::string name;   // as listed
  std::string path;   // the inspected folder joined with `name`, links not resolved
  std::string entry;  // a sub-folder's entry candidate, or a page file's own name

  friend bool operator==(const FolderCandidate&, const FolderCandidate&) = default;
};

// What a dropped or chosen folder offers as its home page and as choices.
struct FolderInspection {
  std::string folder;  // absolute, cleaned
  std::string entry;   // the first entry candidate directly in the folder, or empty
  std::vector<FolderCandidate> children;
  std::vector<FolderCandidate> files;
  std::string savedEntry;  // the saved entry page, only while it is still acceptable
};

// {"name", "path", "entry"}, and {"folder", "entry", "children", "files", "savedEntry"}, in
// those orders; both lists always arrays.
void to_json(nlohmann::ordered_json& json, const FolderCandidate& candidate);
void to_json(nlohmann::ordered_json& json, const FolderInspection& inspection);

// The first of the usual home pages and application scripts that is a regular file (links
// followed) directly in `folder`, or empty.
[[nodiscard]] std::string folderEntry(const std::filesystem::path& folder);

// Inspects a folder without changing anything: "error.folderPath" when no absolute path can
// be formed from `path`, "error.folderOpen" when it cannot be listed.
[[nodiscard]] Result<FolderInspection> inspectFolder(std::string_view path);

}  // namespace tamso
