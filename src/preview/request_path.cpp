#include "preview/request_path.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "http/path_rules.hpp"
#include "platform/path_segments.hpp"
#include "platform/text.hpp"

namespace tamso {
namespace {

// Server code is never served as text, whatever the folder holds; keys, databases and backup
// copies are refused by the shared rule for secret names.
constexpr std::array<std::string_view, 12> kServerCodeExtensions = {
    ".php", ".php3", ".php4", ".php5", ".phtml", ".phps", ".asp", ".aspx", ".jsp", ".cgi", ".py", ".go"};

// "/" + path cleaned as a slash-separated path, without its leading "/"; "." for the folder.
// Hidden segments are refused before, so cleaning only drops empty segments.
std::string cleanName(std::string_view path) {
  std::string name;
  for (std::string_view segment : pathSegments(path)) {
    if (segment.empty()) continue;
    if (!name.empty()) name += '/';
    name += segment;
  }
  return name.empty() ? "." : name;
}

bool refusedName(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') + 1);
  if (http::secretFileName(last)) return true;
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension = lowerCase(last.substr(dot));
  return std::ranges::find(kServerCodeExtensions, extension) != kServerCodeExtensions.end();
}

}  // namespace

std::optional<RequestPath> staticRequestPath(std::string_view decodedPath) {
  if (http::refusedPath(decodedPath)) return std::nullopt;
  std::string name = cleanName(decodedPath);
  if (refusedName(name)) return std::nullopt;
  return RequestPath{std::string(decodedPath), std::move(name)};
}

}  // namespace tamso
