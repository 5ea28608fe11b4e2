#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tamso::test {

// The whole content of a file, or empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tamso::test
