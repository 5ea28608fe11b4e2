#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamso {

// The program keeps paths as UTF-8 text (in the state, the settings, JSON). A path's own form is
// bytes on Linux and UTF-16 on Windows, and its narrow constructor and string() would use the
// system's ANSI code page there, so text and paths pass through these two instead.
[[nodiscard]] inline std::string utf8Text(const std::u8string& text) {
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

[[nodiscard]] inline std::string pathText(const std::filesystem::path& path) { return utf8Text(path.u8string()); }

// With "/" between its names on every system, as in a URL.
[[nodiscard]] inline std::string genericPathText(const std::filesystem::path& path) {
  return utf8Text(path.generic_u8string());
}

[[nodiscard]] inline std::filesystem::path textPath(std::string_view text) {
  return {std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size())};
}

}  // namespace tamso
