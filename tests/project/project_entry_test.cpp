/*
 * Covers the path from a file name to a usable start page. pageFile judges the name alone,
 * withinProject resolves real paths to see whether one lies inside the other, and
 * validateEntryPath applies name and location rules to a page relative to the project.
 * entryURLPath then turns such a relative path into the path part of a URL. The cases for the
 * middle two run on real files, folders, links and pipes in temporary folders.
 */
#include "project/project_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "project/project.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

TEST(PageFile, AcceptsOnlyPageExtensionsInAnyCase) {
  // No file is created; the text after the last dot of the last path part decides. The row ".php"
  // is easy to break: std::filesystem::path treats such a name as having no extension, but it must
  // count as a page here.
  const std::pair<const char*, bool> cases[] = {
      {"index.html", true}, {"INDEX.HTM", true},   {"x.Php", true},          {"dir.d/page.php", true},
      {"x.phtml", false},   {"x.html.bak", false}, {"noextension", false},   {"x.shtml", false},
      {"x.xhtml", false},   {"a.html/b", false},   {"a.php\\readme", false}, {".php", true},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(pageFile(name), expected) << name;
}

TEST(WithinProject, ResolvesLinksAndRefusesWhatLiesOutside) {
  test::TempDir dir;
  fs::path root = dir.makeDir("site");
  dir.write("site/docs/a.html", "a");
  dir.write("outside/b.html", "b");
  // A relative link target is resolved from the folder that holds the link, so this one leads to
  // the outside folder next to site.
  fs::create_symlink("../outside", root / "out-link");
  fs::create_symlink("docs", root / "in-link");

  EXPECT_TRUE(withinProject(root, root));
  EXPECT_TRUE(withinProject(root, root / "docs" / "a.html"));
  EXPECT_TRUE(withinProject(root, root / "in-link" / "a.html"));
  EXPECT_TRUE(withinProject(root / "in-link", root / "docs"));  // both sides are resolved
  EXPECT_FALSE(withinProject(root, dir.path()));
  EXPECT_FALSE(withinProject(root, root / "out-link" / "b.html"));
  // A path that does not exist is never within the project, and neither is anything within a
  // missing root.
  EXPECT_FALSE(withinProject(root, root / "missing.html"));
  EXPECT_FALSE(withinProject(root / "missing", root));
}

TEST(WithinProject, SiblingWithSharedPrefixIsOutside) {
  test::TempDir dir;
  fs::path root = dir.makeDir("site");
  fs::path sibling = dir.makeDir("site2");
  // "site2" starts with the text "site", so comparing the two paths as plain strings would wrongly
  // accept it; whole path parts have to be compared.
  EXPECT_FALSE(withinProject(root, sibling));
  fs::path dotted = dir.makeDir("site/..hidden");  // a name starting with "..", not a parent step
  EXPECT_TRUE(withinProject(root, dotted));
}

class EntryPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.makeDir("site");
    for (const char* page : {"index.html", "docs/index.html", "Docs/Index.HTML", "page one.php", "a%b.html", "app.py",
                             "readme.txt", ".hidden/index.html", "node_modules/pkg/index.html"}) {
      dir_.write(std::string("site/") + page, "x");
    }
    // This folder and the pipe below have valid page names, so only the check of the file type can
    // refuse them.
    dir_.makeDir("site/page.html");
    dir_.write("elsewhere/out.html", "x");
    fs::create_symlink("../elsewhere/out.html", root_ / "linked-out.html");
    fs::create_symlink("docs/index.html", root_ / "linked-in.html");
    ::mkfifo((root_ / "pipe.html").c_str(), 0600);
  }
  test::TempDir dir_;
  fs::path root_;
};

TEST_F(EntryPathTest, AcceptsExistingPagesInsideTheProject) {
  // An empty entry is valid although it names no file. The percent sign in a%b.html is an ordinary
  // character of the file name, not the start of a URL escape.
  for (const char* entry :
       {"", "index.html", "docs/index.html", "Docs/Index.HTML", "page one.php", "a%b.html", "linked-in.html"}) {
    auto result = validateEntryPath(root_, entry);
    EXPECT_TRUE(result) << entry << ": " << (result ? "" : result.error().text());
  }
}

TEST_F(EntryPathTest, RefusesEverythingElseWithOneKey) {
  // Several rows, such as ./index.html and docs/../index.html, would lead to an existing page and
  // are refused for their spelling alone. docs/INDEX.html fails because letter case must match the
  // file on disk. The row with a zero byte passes its length of 11, since a string built from the
  // bare literal would end at "ind".
  const std::string cases[] = {
      "/index.html",
      "docs\\index.html",
      "./index.html",
      "docs/../index.html",
      "docs//index.html",
      "docs/index.html/",
      "C:/site/index.html",
      "page.html?x=1",
      "#top.html",
      std::string("ind\0ex.html", 11),
      "app.py",
      "readme.txt",
      ".hidden/index.html",
      "node_modules/pkg/index.html",
      "Node_Modules/pkg/index.html",
      "missing.html",
      "page.html",
      "linked-out.html",
      "pipe.html",
      "docs/INDEX.html",
  };
  for (const auto& entry : cases) {
    auto result = validateEntryPath(root_, entry);
    ASSERT_FALSE(result) << entry;
    EXPECT_EQ(result.error(), "error.entryFile") << entry;
  }
}

TEST(EntryURLPath, EscapesEveryByteOutsideTheAllowedSet) {
  // Escaping works on bytes, not characters: the two UTF-8 bytes C3 BC become %C3%BC. A literal
  // percent sign turns into %25, so decoding gives the file name back, and "?" and "#" are escaped
  // because they would end the path of a URL. Slashes stay as separators.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"docs/index.html", "docs/index.html"},
      {"sub dir/\xC3\xBC.html", "sub%20dir/%C3%BC.html"},
      {"(1).html", "%281%29.html"},
      {"a+b&c=d.html", "a+b&c=d.html"},
      {"a%b.html", "a%25b.html"},
      {"@x~_-$,;:.php", "@x~_-$,;:.php"},
      {"q?#'\"[]!*.html", "q%3F%23%27%22%5B%5D%21%2A.html"},
      {"\x7F\x01.html", "%7F%01.html"},
  };
  for (auto [entry, expected] : cases) EXPECT_EQ(entryURLPath(entry), expected) << entry;
}

}  // namespace
}  // namespace tamso
