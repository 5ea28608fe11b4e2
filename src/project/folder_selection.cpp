#include "project/folder_selection.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "project/project.hpp"
#include "project/project_entry.hpp"
#include "project/project_options.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kEntryCandidates = {
    "index.html", "top.html", "index.htm", "top.htm", "index.php", "top.php", "app.py", "server.js", "app.js"};

// Names travel to the page as JSON text; one that is not UTF-8 could only arrive altered, and
// then name nothing that can be started.
bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += length;
  }
  return true;
}

std::string savedEntry(const fs::path& folder) {
  std::string entry = loadProjectOptions(folder).entryPath;
  return !entry.empty() && validateEntryPath(folder, entry) ? entry : std::string();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const FolderCandidate& candidate) {
  json = {{"name", candidate.name}, {"path", candidate.path}, {"entry", candidate.entry}};
}

void to_json(nlohmann::ordered_json& json, const FolderInspection& inspection) {
  // An empty vector would become an array anyway; spelled out because the page relies on it.
  json = {{"folder", inspection.folder},
          {"entry", inspection.entry},
          {"children", nlohmann::ordered_json::array()},
          {"files", nlohmann::ordered_json::array()},
          {"savedEntry", inspection.savedEntry}};
  for (const auto& child : inspection.children) json["children"].push_back(child);
  for (const auto& file : inspection.files) json["files"].push_back(file);
}

std::string folderEntry(const fs::path& folder) {
  for (std::string_view candidate : kEntryCandidates) {
    fs::path page = folder / candidate;
    auto info = entryInfo(page);
    // A link that leads out of the folder would be refused when the project starts.
    if (info && info->file() && withinProject(folder, page)) {
      return std::string(candidate);
    }
  }
  return {};
}

Result<FolderInspection> inspectFolder(std::string_view path) {
  auto folder = cleanAbsolutePath(path);
  if (!folder) return fail("error.folderPath");
  // In byte order of the names, so upper-case names come first.
  auto entries = sortedEntries(*folder);
  if (!entries) return fail("error.folderOpen", entries.error().cause);

  FolderInspection inspection{pathText(*folder), folderEntry(*folder), {}, {}, savedEntry(*folder)};
  for (const DirectoryEntry& listed : *entries) {
    if (!validUtf8(listed.name)) continue;
    fs::path child = *folder / textPath(listed.name);
    if (listed.kind == EntryKind::kFolder) {
      // Judged from the listing, a folder is never a link, so its real place is always inside
      // the inspected folder and needs no resolving; links to folders are not offered at all.
      if (hiddenOrDependency(listed.name)) continue;
      inspection.children.push_back({listed.name, pathText(child), folderEntry(child)});
    } else if (listed.kind == EntryKind::kFile && pageFile(listed.name)) {
      inspection.files.push_back({listed.name, pathText(child), listed.name});
    }
  }
  return inspection;
}

}  // namespace tamso
