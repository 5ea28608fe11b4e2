#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tamso {

// A file compiled into the program (see cmake/Embed.cmake); `name` is its path in the source tree.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The content of the file compiled in as `folder` + `name` ("frontend/dist/" + "index.html").
[[nodiscard]] inline std::optional<std::string_view> findEmbedded(std::span<const EmbeddedFile> files,
                                                                  std::string_view folder, std::string_view name) {
  for (const auto& file : files) {
    if (file.name.starts_with(folder) && file.name.substr(folder.size()) == name) return file.data;
  }
  return std::nullopt;
}

}  // namespace tamso
