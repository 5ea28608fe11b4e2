#pragma once

#include <filesystem>
#include <string_view>

namespace tamso::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the relative `name` (UTF-8), creating its folders.
  std::filesystem::path write(std::string_view name, std::string_view content) const;
  std::filesystem::path makeDir(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tamso::test
