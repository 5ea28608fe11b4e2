// URL mappings as the page or a settings file may give them, validated against a small project:
// validation never throws, and every accepted mapping has a clean URL and an absolute target
// that exists. Input: a mode selector byte, then lines that pair up as URL and target; relative
// targets resolve against the fixture's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "project/project.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& fixtureRoot() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tamso-fuzz-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    fs::create_directories(made / "site" / "images");
    fs::create_directories(made / "shared" / "assets");
    std::ofstream(made / "site" / "index.php") << "<?php";
    std::ofstream(made / "shared" / "file.txt") << "x";
    std::error_code ignored;
    fs::create_symlink(made / "shared", made / "link", ignored);
    fs::create_symlink("/nonexistent", made / "dangling", ignored);
    if (::chdir(made.c_str()) != 0) std::abort();
    return made;
  }();
  return root;
}

tamso::ProjectOptions optionsFrom(std::string_view input) {
  constexpr const char* kModes[] = {"apache", "auto", "static", "node"};
  tamso::ProjectOptions options{.mode =
                                    input.empty() ? "apache" : kModes[static_cast<unsigned char>(input.front()) % 4]};
  if (!input.empty()) input.remove_prefix(1);
  options.mappings.emplace();
  while (!input.empty()) {
    size_t urlEnd = std::min(input.find('\n'), input.size());
    std::string url(input.substr(0, urlEnd));
    input.remove_prefix(std::min(urlEnd + 1, input.size()));
    size_t targetEnd = std::min(input.find('\n'), input.size());
    options.mappings->push_back({url, std::string(input.substr(0, targetEnd))});
    input.remove_prefix(std::min(targetEnd + 1, input.size()));
  }
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = fixtureRoot();
  tamso::ProjectOptions options = optionsFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  auto validated = tamso::validateProject(root / "site", options);
  if (!validated) return 0;
  if (validated->mappings->size() != options.mappings->size()) std::abort();
  for (const tamso::URLMapping& mapping : *validated->mappings) {
    struct stat info {};
    fs::path target = mapping.target;
    if (!target.is_absolute() || ::stat(target.c_str(), &info) != 0) std::abort();
    if (!mapping.url.starts_with('/') || mapping.url.ends_with('/')) std::abort();
  }
  return 0;
}
