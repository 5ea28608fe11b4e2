#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/settings_file.hpp"
#include "project/project_options.hpp"
#include "support/require.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// A 64 KiB file system of its own, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string error_;
};

std::string contentOf(const fs::path& file) {
  std::ostringstream content;
  content << std::ifstream(file).rdbuf();
  return content.str();
}

// Every file below `folder`, as paths relative to it.
std::vector<std::string> filesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  return files;
}

// A save that does not fit leaves the old file as it was and no temporary file behind, for
// the language settings and for a project's settings alike.
TEST(SettingsFaults, AFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  test::TempDir dir;
  fs::path disk = dir.path() / "disk";
  SmallDisk small(disk);
  TAMSO_REQUIRE(small.mounted(), "cannot mount a small tmpfs here: " + small.error());
  test::ScopedEnv data("TAMSO_SERVER_DATA", disk.c_str());
  const std::string tooLarge(128 * 1024, 'x');
  const fs::path project = "/some/project";
  const ProjectOptions saved{.mode = "apache", .entryPath = "index.php"};

  // Each case saves a small content first, then one larger than the disk.
  struct Case {
    const char* name;
    std::function<Result<void>(bool large)> save;
    fs::path file;
  };
  const Case cases[] = {
      {"language settings",
       [&](bool large) { return savePreferences(disk / "settings.json", large ? tooLarge : R"({"language":"fr"})"); },
       disk / "settings.json"},
      {"project settings",
       [&](bool large) {
         return saveProjectOptions(project, large ? ProjectOptions{.mappings = {{{"/x", tooLarge}}}} : saved);
       },
       projectSettingsPath(project)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.save(false));
    const std::string old = contentOf(c.file);
    EXPECT_FALSE(c.save(true));
    EXPECT_EQ(contentOf(c.file), old);
  }
  EXPECT_EQ(loadProjectOptions(project), saved);
  auto files = filesBelow(disk);
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{"projects/" + projectSettingsPath(project).filename().string(),
                                             "settings.json"}));
}

}  // namespace
}  // namespace tamso
