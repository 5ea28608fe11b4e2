#include "project/project.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/path_segments.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "project/project_entry.hpp"

namespace tamso {

namespace fs = std::filesystem;

namespace {

bool phpName(std::string_view name) { return endsWithIgnoringCase(name, ".php"); }

// One folder of the detection walk: its open listing and the sub-folders still to enter.
struct WalkFolder {
  DirectoryListing listing;
  std::vector<std::string> folders;
};

// Reads one folder: true at the first PHP sign; otherwise keeps the sub-folders to enter.
bool scanFolder(WalkFolder& folder) {
  while (auto entry = folder.listing.next()) {
    if (entry->kind != EntryKind::kFolder) {
      if (entry->name == ".htaccess" || phpName(entry->name)) return true;
    } else if (!hiddenOrDependency(entry->name)) {
      folder.folders.push_back(std::move(entry->name));
    }
  }
  return false;
}

// The root-level signs: names looked up directly in the root, links followed.
std::string rootMode(const fs::path& root) {
  if (existsAt(root / ".htaccess") || existsAt(root / "index.php")) return "apache";
  if (auto listing = DirectoryListing::open(root)) {
    while (auto entry = listing->next()) {
      if (phpName(entry->name)) return "apache";
    }
  }
  if (existsAt(root / "app.py")) return "python";
  if (existsAt(root / "server.js") || existsAt(root / "app.js")) return "node";
  return "static";
}

std::string detectMode(const fs::path& root) { return treeHasPhpSign(root) ? "apache" : rootMode(root); }

constexpr std::array<std::string_view, 5> kModes = {"auto", "static", "apache", "python", "node"};

// The URL of a mapping in its cleaned form: "/" followed by non-empty segments that are not
// ".", "..", hidden or dependency names, and free of characters the Apache configuration or
// the URL itself cannot carry safely.
bool validMappingURL(std::string_view url) {
  constexpr std::string_view kRefused("\\\"?#\r\n:\0% \t<>", 13);
  if (!url.starts_with('/') || url.find_first_of(kRefused) != std::string_view::npos) return false;
  // "." and ".." are hidden names.
  return std::ranges::none_of(pathSegments(url.substr(1)),
                              [](std::string_view segment) { return segment.empty() || hiddenOrDependency(segment); });
}

// Equal URLs, or one a folder of the other, would make one mapping hide (part of) another.
bool overlaps(std::string_view a, std::string_view b) {
  auto under = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return a == b || under(a, b) || under(b, a);
}

Result<void> normalizeMapping(const fs::path& root, const std::string& mode, URLMapping& mapping,
                              std::vector<std::string>& accepted) {
  std::string url = mapping.url;
  if (url.ends_with('/')) url.pop_back();
  if (!validMappingURL(url)) return fail("error.mappingURL");
  if (std::ranges::any_of(accepted, [&](const std::string& other) { return overlaps(url, other); })) {
    return fail("error.mappingConflict");
  }
  accepted.push_back(url);
  // A mapping may not hide a real path of the project.
  if (existsAt(root / textPath(url.substr(1)))) return fail("error.mappingConflict");

  // An empty target would silently publish the working folder; it is refused like a missing one.
  auto target = cleanAbsolutePath(mapping.target);
  constexpr std::string_view kUnquotable("\"\r\n\0", 4);
  if (!target || pathText(*target).find_first_of(kUnquotable) != std::string::npos) return fail("error.mappingTarget");
  auto info = entryInfo(*target);
  if (!info) return fail("error.mappingTarget");
  if (mode != "apache") return fail("error.mappingApache");
  if (!info->folder() && !info->file()) return fail("error.mappingTarget");
  mapping.url = std::move(url);
  mapping.target = pathText(*target);
  return {};
}

}  // namespace

bool pageFile(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = name.substr(dot);
  if (extension.find_first_of("/\\") != std::string_view::npos) return false;
  return equalsIgnoringCase(extension, ".html") || equalsIgnoringCase(extension, ".htm") ||
         equalsIgnoringCase(extension, ".php");
}

bool withinProject(const fs::path& root, const fs::path& path) {
  std::error_code error;
  fs::path realRoot = fs::canonical(root, error);
  if (error) return false;
  fs::path realPath = fs::canonical(path, error);
  if (error) return false;
  fs::path relative = realPath.lexically_relative(realRoot);
  if (relative.empty() || relative.is_absolute()) return false;
  return *relative.begin() != "..";
}

std::optional<fs::path> cleanAbsolutePath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  fs::path absolute = fs::absolute(textPath(path), error);
  if (error || absolute.empty()) return std::nullopt;
  fs::path clean = absolute.lexically_normal();
  if (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  return clean;
}

// Depth first without sorting: the answer (is there any sign at all?) does not depend on the
// order, and sorting hundreds of thousands of names would cost more than the walk itself.
bool treeHasPhpSign(const fs::path& root) {
  auto rootListing = DirectoryListing::open(root);
  if (!rootListing) return false;
  std::vector<WalkFolder> stack;
  stack.push_back({std::move(*rootListing), {}});
  if (scanFolder(stack.back())) return true;
  while (!stack.empty()) {
    WalkFolder& top = stack.back();
    if (top.folders.empty()) {
      stack.pop_back();
      continue;
    }
    std::string name = std::move(top.folders.back());
    top.folders.pop_back();
    auto listing = top.listing.openChild(name, Links::kDoNotFollow);
    if (!listing) continue;  // unreadable folders are passed over
    WalkFolder child{std::move(*listing), {}};
    if (scanFolder(child)) return true;
    stack.push_back(std::move(child));
  }
  return false;
}

Result<ProjectOptions> validateProject(const fs::path& root, const ProjectOptions& options) {
  if (auto entry = validateEntryPath(root, options.entryPath); !entry) return std::unexpected(entry.error());
  ProjectOptions result = options;
  if (result.mode.empty()) result.mode = "auto";
  if (std::ranges::find(kModes, result.mode) == kModes.end()) return fail("error.runtimeMode");
  if (result.mode == "auto") result.mode = detectMode(root);
  if (result.mappings) {
    std::vector<std::string> accepted;
    for (URLMapping& mapping : *result.mappings) {
      if (auto normal = normalizeMapping(root, result.mode, mapping, accepted); !normal) {
        return std::unexpected(normal.error());
      }
    }
  }
  return result;
}

}  // namespace tamso
