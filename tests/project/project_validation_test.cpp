/*
 * Tests validateProject as a whole, on real folders. One group leaves the mode open and checks how
 * it is detected from file names; another passes fixed modes and entries to show the order of the
 * checks. The mapping tests share a fixture and cover which URL mappings are accepted, how they
 * are normalized and which error key comes first. Errors are compared by key, so these tests also
 * pin the order in which the checks run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "project/project.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// Builds a project from a list of files (a trailing "/" makes a folder) and returns its mode.
std::string detect(std::initializer_list<const char*> files) {
  // The project folder lives only as long as this call, so the caller gets a plain string.
  test::TempDir dir;
  fs::path root = dir.makeDir("site");
  for (std::string_view file : files) {
    if (file.ends_with('/')) {
      dir.makeDir("site/" + std::string(file));
    } else {
      dir.write("site/" + std::string(file), "x");
    }
  }
  auto result = validateProject(root, {});
  // A failure comes back as its error text, which then differs from any expected mode and shows up
  // in the comparison.
  return result ? result->mode : result.error().text();
}

TEST(DetectMode, FollowsThePrecedenceOfSigns) {
  struct Case {
    // An initializer_list only points at its elements. They live as long as the cases array
    // because that is initialized in place; a list built elsewhere and stored here could dangle.
    std::initializer_list<const char*> files;
    const char* mode;
  };
  // Signs of PHP or .htaccess outrank Python, Python outranks Node, and static is what remains.
  // Thus app.js with app.py gives python, while a PHP file deep in the tree still beats app.py at
  // the root. A folder called lib.php counts directly under the root but not further down.
  const Case cases[] = {
      {{}, "static"},
      {{"index.html"}, "static"},
      {{"index.html", "app.py"}, "python"},
      {{"server.js"}, "node"},
      {{"app.js", "app.py"}, "python"},
      {{"server.js", "admin/login.php"}, "apache"},
      {{"app.py", "deep/er/still/x.PHP"}, "apache"},
      {{"sub/.htaccess"}, "apache"},
      {{"sub/.HTACCESS"}, "static"},  // the walk wants the exact name
      {{".HTACCESS"}, "static"},      // and so does the root test on a case-sensitive file system
      {{".htaccess/"}, "apache"},     // a root-level entry of any kind
      {{"index.php/"}, "apache"},
      {{"lib.php/"}, "apache"},
      {{"deeper/lib.php/"}, "static"},
      {{"node_modules/pkg/x.php", "server.js"}, "node"},
      {{"Node_Modules/pkg/x.php"}, "static"},
      {{".git/hooks/x.php", "app.py"}, "python"},
      {{"sub/.x.php"}, "apache"},  // hidden files are examined, only hidden folders are skipped
      {{"app.py/"}, "python"},
  };
  for (const auto& c : cases) {
    std::string files;
    for (const char* file : c.files) files += std::string(file) + " ";
    EXPECT_EQ(detect(c.files), c.mode) << files;
  }
}

TEST(DetectMode, LinksAreJudgedByTheirOwnNamesAndNeverFollowed) {
  test::TempDir dir;
  fs::path root = dir.makeDir("site");
  dir.write("elsewhere/code.php", "x");
  // The folder behind both links contains PHP code, but the names "linked" and "sub-linked" are no
  // signs themselves, so the mode stays static.
  fs::create_symlink(dir.path() / "elsewhere", root / "linked");
  fs::create_symlink(dir.path() / "elsewhere", root / "sub-linked");
  EXPECT_EQ(validateProject(root, {})->mode, "static");
  dir.makeDir("site/sub");
  // The target does not exist and need not: the link's own name ends in .php, which is enough for
  // apache.
  fs::create_symlink("/nonexistent", root / "sub" / "dangling.php");
  EXPECT_EQ(validateProject(root, {})->mode, "apache");
}

TEST(DetectMode, PassesOverUnreadableFolders) {
  test::TempDir dir;
  fs::path root = dir.makeDir("site");
  // The only PHP file sits in the folder about to be locked. If the walk could read it the mode
  // would be apache, so static shows that the folder was passed over without an error.
  dir.write("site/locked/x.php", "x");
  dir.write("site/open/y.txt", "x");
  fs::permissions(root / "locked", fs::perms::none);
  ::chmod(dir.path().c_str(), 0755);  // the unprivileged child must reach the project
  // Root is not held back by permission bits, so the check has to run without privileges even if
  // the tests themselves run as root.
  EXPECT_EQ(test::asUnprivileged([&] { return validateProject(root, {})->mode; }), "static");
}

TEST(ValidateProject, ChecksEntryThenModeAndKeepsTheRest) {
  test::TempDir dir;
  fs::path root = dir.makeDir("site");
  dir.write("site/index.html", "x");
  auto result = validateProject(root, {"static", "index.html", true, {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ProjectOptions{"static", "index.html", true, {}}));
  // The project holds only index.html, which detection would call static; a mode that is given
  // explicitly is kept without looking for signs.
  for (const char* mode : {"apache", "python", "node"}) EXPECT_EQ(validateProject(root, {mode})->mode, mode);

  EXPECT_EQ(validateProject(root, {"Static"}).error(), "error.runtimeMode");
  EXPECT_EQ(validateProject(root, {"php"}).error(), "error.runtimeMode");
  // Both values are wrong here, and the key for the entry comes back, so the entry is checked
  // before the mode.
  EXPECT_EQ(validateProject(root, {"Static", "missing.html"}).error(), "error.entryFile");
}

// Sets up a project that already contains a folder and a page for mappings to collide with. Valid
// targets and a pipe lie outside it.
class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.makeDir("site");
    dir_.makeDir("site/images");
    dir_.write("site/page.html", "x");
    shared_ = dir_.makeDir("shared");
    dir_.write("shared/data.php", "x");
    ::mkfifo((dir_.path() / "pipe").c_str(), 0600);
  }

  // Leaves the entry empty so that only mappings and mode can fail. The mode defaults to apache,
  // the one that accepts mappings.
  Result<ProjectOptions> validate(std::vector<URLMapping> mappings, std::string mode = "apache") {
    return validateProject(root_, {std::move(mode), "", false, std::move(mappings)});
  }

  test::TempDir dir_;
  fs::path root_;
  fs::path shared_;
};

TEST_F(MappingTest, NormalizesAcceptedMappings) {
  // Trailing slashes go from both sides and ".." is resolved in the target. The list also shows
  // what does not collide: /library merely starts with the text of /lib, and /Lib differs in
  // letter case.
  auto result = validate({{"/lib/", shared_.string()},
                          {"/library", (shared_ / "data.php").string()},
                          {"/Lib", shared_.string() + "/"},
                          {"/a/b.c/d", shared_.string() + "/../shared"}});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->mappings, (std::vector<URLMapping>{{"/lib", shared_.string()},
                                                       {"/library", (shared_ / "data.php").string()},
                                                       {"/Lib", shared_.string()},
                                                       {"/a/b.c/d", shared_.string()}}));
  // The list is present but empty, which a mode without mapping support still accepts.
  EXPECT_TRUE(validate({}, "static"));
}

TEST_F(MappingTest, RelativeTargetsAreTakenFromTheWorkingFolder) {
  fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  auto result = validate({{"/lib", "shared"}});
  // Restored ahead of the assertions, since a failing ASSERT_TRUE would return and leave later
  // tests in a temporary folder.
  fs::current_path(saved);
  ASSERT_TRUE(result) << result.error().text();
  // The stored target is absolute, so it no longer depends on the working folder.
  EXPECT_EQ(result->mappings->front().target, shared_.string());
}

TEST_F(MappingTest, RefusesWithTheFirstFailingCheck) {
  std::string shared = shared_.string();
  // One mapping below another conflicts in either order, and /lib/ equals /lib once normalized.
  // /images and /page.html clash with names that exist in the project. The pipe and /dev/null do
  // exist, but a target has to be a regular file or a folder. In the last row a valid first
  // mapping does not save the list from a bad second one.
  const std::pair<std::vector<URLMapping>, const char*> cases[] = {
      {{{"/", shared}}, "error.mappingURL"},
      {{{"", shared}}, "error.mappingURL"},
      {{{"lib", shared}}, "error.mappingURL"},
      {{{"/a//b", shared}}, "error.mappingURL"},
      {{{"/a/./b", shared}}, "error.mappingURL"},
      {{{"/a/../b", shared}}, "error.mappingURL"},
      {{{"/lib//", shared}}, "error.mappingURL"},
      {{{"/.well-known/x", shared}}, "error.mappingURL"},
      {{{"/Node_Modules/x", shared}}, "error.mappingURL"},
      {{{"/a b", shared}}, "error.mappingURL"},
      {{{"/a%20b", shared}}, "error.mappingURL"},
      {{{"/a\"b", shared}}, "error.mappingURL"},
      {{{"/a<b>", shared}}, "error.mappingURL"},
      {{{"/c:/x", shared}}, "error.mappingURL"},
      {{{"/a?b", shared}}, "error.mappingURL"},
      {{{"/lib", shared}, {"/lib/js", shared}}, "error.mappingConflict"},
      {{{"/lib/js", shared}, {"/lib", shared}}, "error.mappingConflict"},
      {{{"/lib", shared}, {"/lib/", shared}}, "error.mappingConflict"},
      {{{"/images", shared}}, "error.mappingConflict"},
      {{{"/page.html", shared}}, "error.mappingConflict"},
      {{{"/lib", (dir_.path() / "missing").string()}}, "error.mappingTarget"},
      {{{"/lib", ""}}, "error.mappingTarget"},
      {{{"/lib", shared + "/x\"y"}}, "error.mappingTarget"},
      {{{"/lib", (dir_.path() / "pipe").string()}}, "error.mappingTarget"},
      {{{"/lib", "/dev/null"}}, "error.mappingTarget"},
      {{{"/ok", shared}, {"bad", shared}}, "error.mappingURL"},
  };
  for (const auto& [mappings, key] : cases) {
    auto result = validate(mappings);
    // Names the last mapping of the row, which in the rows with two is the one that brings the
    // failure.
    ASSERT_FALSE(result) << mappings.back().url << " -> " << mappings.back().target;
    EXPECT_EQ(result.error(), key) << mappings.back().url << " -> " << mappings.back().target;
  }
}

TEST_F(MappingTest, OnlyApacheTakesMappingsButMalformedOnesFailFirst) {
  std::string shared = shared_.string();
  // The first line uses a sound mapping, so only the mode can refuse it. The other two show that a
  // bad target or URL is reported ahead of the unsuitable mode.
  for (const char* mode : {"static", "python", "node"}) {
    EXPECT_EQ(validate({{"/lib", shared}}, mode).error(), "error.mappingApache") << mode;
    EXPECT_EQ(validate({{"/lib", (dir_.path() / "missing").string()}}, mode).error(), "error.mappingTarget") << mode;
    EXPECT_EQ(validate({{"lib", shared}}, mode).error(), "error.mappingURL") << mode;
  }
  // Detection runs before the mapping checks: a PHP project takes its mappings.
  dir_.write("site/index.php", "x");
  EXPECT_TRUE(validate({{"/lib", shared}}, "auto"));
  // An empty mode triggers detection just as "auto" does, and index.php makes the result apache.
  EXPECT_TRUE(validate({{"/lib", shared}}, ""));
}

}  // namespace
}  // namespace tamso
