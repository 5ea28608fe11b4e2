#include "project/project.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace tamso {

namespace fs = std::filesystem;

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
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

bool hiddenOrDependency(std::string_view segment) {
  return segment.starts_with('.') || equalsIgnoringCase(segment, "node_modules");
}

}  // namespace tamso
