/*
 * Builds real directory trees in temporary folders and checks what folderEntry and inspectFolder
 * report about them. folderEntry is tested for the one file name it picks from a folder.
 * inspectFolder is tested for its cleaned folder path, its lists of sub-folders and page files,
 * the detected entry and the saved entry. The fixture rebuilds the same mixed tree for each test,
 * so a test may add or remove files freely. Saved entries travel through the options store, which
 * the fixture points into the temporary folder.
 */
#include "project/folder_selection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "project/project_options.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<FolderCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) out.push_back(candidate.name);
  return out;
}

TEST(FolderEntry, TakesTheFirstRegularFileInCandidateOrder) {
  struct Case {
    std::vector<const char*> files;
    const char* entry;
  };
  // Neither creation order nor the alphabet decides: top.php is written first and index.php sorts
  // first, yet top.htm wins the third row. Index.html is no match, because candidate names are
  // compared with their letter case.
  const Case cases[] = {
      {{"index.html", "app.py"}, "index.html"},
      {{"app.js", "server.js"}, "server.js"},
      {{"top.php", "index.php", "top.htm"}, "top.htm"},
      {{"Index.html", "readme.txt"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const char* file : c.files) dir.write(file, "x");
    EXPECT_EQ(folderEntry(dir.path()), c.entry);
  }
  test::TempDir dir;
  // Three names that match are unusable here: index.html is a folder, top.html a pipe and
  // index.htm a dangling link. top.htm links to a regular file in the same folder, so it wins, and
  // the result is the name of the link, not of its target.
  dir.makeDir("index.html");
  ::mkfifo((dir.path() / "top.html").c_str(), 0600);
  fs::create_symlink("/nonexistent", dir.path() / "index.htm");
  dir.write("real.php", "x");
  fs::create_symlink("real.php", dir.path() / "top.htm");
  EXPECT_EQ(folderEntry(dir.path()), "top.htm");
  // A link that leads out of the folder would fail the start: not offered.
  test::TempDir outside;
  outside.write("index.html", "x");
  test::TempDir linked;
  fs::create_symlink(outside.path() / "index.html", linked.path() / "index.html");
  EXPECT_EQ(folderEntry(linked.path()), "");
}

class InspectFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = dir_.makeDir("site");
    // docs and Docs are meant to be two folders, so this tree needs a case-sensitive file system.
    for (const char* file :
         {"B.html", "a.html", "c.HTML", "d.Php", ".notes.html", "e.shtml", "f.xhtml", "g.txt", "docs/index.html",
          "Docs/app.py", "empty/readme.txt", ".git/index.html", ".vscode/x.html", "Node_Modules/index.html"}) {
      dir_.write("site/" + std::string(file), "x");
    }
    // Both links lead to things that are listed under their own names; the expected lists below
    // contain neither link.
    fs::create_symlink("a.html", site_ / "link.html");
    fs::create_symlink("docs", site_ / "linked-docs");
    // Names that are not UTF-8 could only reach the page altered.
    dir_.write("site/caf\xE9.html", "x");
    dir_.write("site/caf\xE9/index.html", "x");
    ::mkfifo((site_ / "pipe.html").c_str(), 0600);
  }
  test::TempDir dir_;
  // Must stay below dir_: members are initialized in declaration order, and this initializer
  // already calls dir_.path().
  test::ScopedEnv data_{"TAMSO_SERVER_DATA", (dir_.path() / "data").c_str()};
  fs::path site_;
};

TEST_F(InspectFolderTest, ListsChildrenAndPageFilesInByteOrder) {
  auto inspection = inspectFolder(site_.string() + "/./");
  ASSERT_TRUE(inspection) << inspection.error().text();
  EXPECT_EQ(inspection->folder, site_.string());
  EXPECT_EQ(inspection->entry, "");
  EXPECT_EQ(inspection->savedEntry, "");
  // Upper case sorts first in byte order (D is 0x44, d is 0x64). Hidden folders and Node_Modules
  // are left out, while "empty" stays in the list although it has no entry.
  EXPECT_EQ(names(inspection->children), (std::vector<std::string>{"Docs", "docs", "empty"}));
  EXPECT_EQ(inspection->children[0], (FolderCandidate{"Docs", (site_ / "Docs").string(), "app.py"}));
  EXPECT_EQ(inspection->children[2].entry, "");
  // Unlike hidden folders, the hidden file .notes.html is listed, and first, since "." is 0x2E.
  // The extension counts in any letter case, but .shtml and .xhtml are no pages.
  EXPECT_EQ(names(inspection->files), (std::vector<std::string>{".notes.html", "B.html", "a.html", "c.HTML", "d.Php"}));
  EXPECT_EQ(inspection->files[1], (FolderCandidate{"B.html", (site_ / "B.html").string(), "B.html"}));
}

TEST_F(InspectFolderTest, OffersTheSavedEntryWhileItIsStillAcceptable) {
  dir_.write("site/index.html", "x");
  ASSERT_TRUE(saveProjectOptions(site_, {"auto", "docs/index.html", false, {}}));
  EXPECT_EQ(inspectFolder(site_.string())->savedEntry, "docs/index.html");
  EXPECT_EQ(inspectFolder(site_.string())->entry, "index.html");

  // The stored options still name the removed page; the check happens on reading, so savedEntry
  // turns empty.
  fs::remove(site_ / "docs" / "index.html");
  EXPECT_EQ(inspectFolder(site_.string())->savedEntry, "");
  // This file exists and is among the listed page files, yet its hidden name is not acceptable as
  // an entry. Saving it succeeds all the same.
  ASSERT_TRUE(saveProjectOptions(site_, {"auto", ".notes.html", false, {}}));
  EXPECT_EQ(inspectFolder(site_.string())->savedEntry, "");
}

TEST_F(InspectFolderTest, RelativePathsUseTheWorkingFolder) {
  // The working folder belongs to the whole process, so it is restored before ASSERT_TRUE, which
  // leaves the test at once on failure.
  fs::path saved = fs::current_path();
  fs::current_path(dir_.path());
  auto inspection = inspectFolder("site");
  fs::current_path(saved);
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->folder, site_.string());
}

TEST_F(InspectFolderTest, RefusesWhatCannotBeListed) {
  EXPECT_EQ(inspectFolder("").error(), "error.folderPath");
  EXPECT_EQ(inspectFolder((site_ / "missing").string()).error(), "error.folderOpen");
  EXPECT_EQ(inspectFolder((site_ / "a.html").string()).error(), "error.folderOpen");
  // This folder holds only readme.txt: having nothing to offer gives two empty lists, not an
  // error.
  auto inspection = inspectFolder((site_ / "empty").string());
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(inspection->children.empty());
  EXPECT_TRUE(inspection->files.empty());
}

}  // namespace
}  // namespace tamso
