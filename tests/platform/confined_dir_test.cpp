#include "platform/confined_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/path_segments.hpp"
#include "platform/remembered_names.hpp"

#include "support/temp_dir.hpp"
#ifdef _WIN32
#include "platform/windows_api.hpp"
#endif

namespace tamso {
namespace {

namespace fs = std::filesystem;

enum class Expect { kOpens, kMissing, kNotAFolder, kEscapes };

struct Case {
  const char* name;
  Expect expect;
};

class ConfinedDirTest : public ::testing::TestWithParam<ConfinedDir::Resolver> {
 protected:
  void SetUp() override {
    ConfinedDir::forceResolver(GetParam());
    outside_.write("secret.txt", "secret");
    folder_ = root_.makeDir("site");
    root_.write("site/index.html", "<p>hi</p>");
    root_.write("site/sub/page.html", "page");
#ifndef _WIN32  // Wine, where the Windows build is tested, cannot make links (Windows can)
    fs::create_symlink("index.html", folder_ / "inside-link");
    fs::create_symlink("../sub/page.html", folder_ / "sub" / "up-and-in");
    fs::create_symlink(outside_.path() / "secret.txt", folder_ / "absolute-link");
    fs::create_symlink("../../" + outside_.path().filename().string() + "/secret.txt", folder_ / "relative-out");
    fs::create_symlink("sub", folder_ / "dir-link");
    fs::create_symlink("loop-b", folder_ / "loop-a");
    fs::create_symlink("loop-a", folder_ / "loop-b");
#endif
  }
  void TearDown() override { ConfinedDir::forceResolver(ConfinedDir::Resolver::kKernel); }

  test::TempDir root_;
  test::TempDir outside_;
  fs::path folder_;
};

TEST_P(ConfinedDirTest, ResolvesOnlyNamesThatStayInside) {
  auto dir = ConfinedDir::open(folder_);
  ASSERT_TRUE(dir) << dir.error().text();
  std::vector<Case> cases = {
      {"index.html", Expect::kOpens},
      {".", Expect::kOpens},
      {"sub/page.html", Expect::kOpens},
      {"sub/../index.html", Expect::kOpens},
      {"missing.html", Expect::kMissing},
      {"sub/missing/x", Expect::kMissing},
      {"sub/", Expect::kOpens},
      {"index.html/", Expect::kNotAFolder},  // a file named as a folder is no folder, though Windows drops the "/"
      {"..", Expect::kEscapes},
      {"../site/index.html", Expect::kEscapes},
      {"sub/../../site/index.html", Expect::kEscapes},
      {"/etc/passwd", Expect::kEscapes},
  };
#ifndef _WIN32
  cases.insert(cases.end(), {{"inside-link", Expect::kOpens},
                             {"sub/up-and-in", Expect::kOpens},
                             {"dir-link/page.html", Expect::kOpens},
                             {"absolute-link", Expect::kEscapes},
                             {"relative-out", Expect::kEscapes}});
#endif
  for (const auto& c : cases) {
    auto file = dir->openRead(c.name);
    switch (c.expect) {
      case Expect::kOpens:
        EXPECT_TRUE(file) << c.name << ": " << (file ? "" : file.error().cause.message());
        break;
      case Expect::kMissing:
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().cause, std::errc::no_such_file_or_directory) << c.name;
        break;
      case Expect::kNotAFolder:
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().cause, std::errc::not_a_directory) << c.name;
        break;
      case Expect::kEscapes:
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().cause, std::errc::cross_device_link) << c.name;
        break;
    }
  }
#ifndef _WIN32
  auto loop = dir->openRead("loop-a");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().cause, std::errc::no_such_file_or_directory);
#endif
}

#ifdef _WIN32
// Names Windows would read as something else than a file of the folder: a device, a drive, a
// share, an alternate data stream, a backslash path, a name whose final dot or space Windows
// strips (so "page.php." would bypass what the server refuses by extension).
TEST_P(ConfinedDirTest, RefusesNamesThatWindowsReadsAsSomethingElse) {
  auto dir = ConfinedDir::open(folder_);
  ASSERT_TRUE(dir) << dir.error().text();
  for (const char* name :
       {"nul", "CON", "sub/aux.html", "com1", "LPT9.txt", "COM\xC2\xB9", "index.html.", "index.html ", "sub/page.html.",
        "index.html::$DATA", "index.html:hidden", "C:/Windows/win.ini", "C:index.html", "sub\\page.html",
        "//server/share/x", "..\\secret.txt", "..."}) {
    auto file = dir->openRead(name);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error().cause, std::errc::cross_device_link) << name;
  }
  EXPECT_TRUE(dir->openRead("aux-notes.html").error().cause == std::errc::no_such_file_or_directory)
      << "a device's name inside a longer name is a name";
}

// A site may be a whole drive (a USB stick): its root's final path ends in a separator already.
TEST(ConfinedDirWindows, ServesTheRootOfADrive) {
  auto drive = ConfinedDir::open("C:\\");
  ASSERT_TRUE(drive) << drive.error().text();
  EXPECT_TRUE(drive->status(".")) << "the root itself";
  auto file = drive->openRead("windows/win.ini");
  EXPECT_TRUE(file) << file.error().text();
  EXPECT_EQ(drive->openRead("../windows/win.ini").error().cause, std::errc::cross_device_link);
}

// Windows gives a long name a short (8.3) alias, which opens the same file under a name that
// callers' rules do not see: ".env" as "_ENV~3EE", ".git" as "GIT~1". Only a file's own name opens it.
TEST_P(ConfinedDirTest, RefusesShortAliasesOfLongNames) {
  root_.write("site/.env", "SECRET=1");
  root_.write("site/.git/config", "[core]");
  root_.write("site/backup~1.txt", "a long name of its own with a tilde");
  auto shortName = [](const fs::path& path) {
    std::wstring alias(MAX_PATH, L'\0');
    alias.resize(::GetShortPathNameW(path.c_str(), alias.data(), MAX_PATH));
    return fs::path(alias).filename().string();
  };
  std::string env = shortName(folder_ / ".env");
  std::string git = shortName(folder_ / ".git");
  if (env == ".env") GTEST_SKIP() << "this volume makes no short names";
  auto dir = ConfinedDir::open(folder_);
  ASSERT_TRUE(dir);
  for (const std::string& alias : {env, git + "/config", "sub/../" + env}) {
    auto file = dir->openRead(alias);
    ASSERT_FALSE(file) << alias;
    EXPECT_EQ(file.error().cause, std::errc::cross_device_link) << alias;
  }
  EXPECT_TRUE(dir->openRead(".env")) << "its own name still opens; hidden names are the callers' rule";
  EXPECT_TRUE(dir->openRead("backup~1.txt"));
  EXPECT_EQ(dir->openRead("missing~1.txt").error().cause, std::errc::no_such_file_or_directory);
}
#else
TEST_P(ConfinedDirTest, StatusFollowsInsideLinksAndOpensFifosWithoutBlocking) {
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
  auto dir = ConfinedDir::open(folder_);
  ASSERT_TRUE(dir);
  auto info = dir->status("inside-link");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->file());
  auto fifo = dir->openRead("pipe");
  ASSERT_TRUE(fifo);
  struct stat fifoInfo {};
  ASSERT_EQ(::fstat(fifo->get(), &fifoInfo), 0);
  EXPECT_TRUE(S_ISFIFO(fifoInfo.st_mode));
}
#endif

// A remembered name serves only while it names the entry that was resolved confined: whatever
// makes it name another entry, a link out above all, shows at the next look; an edit in place
// does not, and is seen in the attributes.
TEST(RememberedNames, ServeOnlyWhileTheNameNamesTheSameEntry) {
  test::TempDir outside;
  outside.write("page.html", "secret");
  auto replaceWith = [](const fs::path& target, auto make) {
    fs::path spare = target.parent_path() / "spare";
    make(spare);
    fs::rename(spare, target);
  };
  struct Row {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> change;
    bool stillFound;
  };
  std::vector<Row> rows = {
      {"nothing changed", "page.html", [](const fs::path&) {}, true},
      {"written in place", "page.html",
       [](const fs::path& folder) { std::ofstream(folder / "page.html", std::ios::app) << " and more"; }, true},
      {"replaced by a rename", "page.html",
       [&](const fs::path& folder) {
         replaceWith(folder / "page.html", [](const fs::path& spare) { std::ofstream(spare) << "new"; });
       },
       false},
      {"deleted", "sub/page.html", [](const fs::path& folder) { fs::remove(folder / "sub/page.html"); }, false},
  };
#ifndef _WIN32  // Wine makes no links
  rows.push_back({"a link out swapped in", "page.html",
                  [&](const fs::path& folder) {
                    replaceWith(folder / "page.html", [&](const fs::path& spare) {
                      fs::create_symlink(outside.path() / "page.html", spare);
                    });
                  },
                  false});
  rows.push_back({"its folder swapped for a link out", "sub/page.html",
                  [&](const fs::path& folder) {
                    fs::rename(folder / "sub", folder / "old-sub");
                    fs::create_directory_symlink(outside.path(), folder / "sub");
                  },
                  false});
#endif
  for (const Row& row : rows) {
    test::TempDir site;
    site.write("page.html", "inside");
    site.write("sub/page.html", "inside");
    auto dir = ConfinedDir::open(site.path());
    ASSERT_TRUE(dir);
    auto info = dir->status(row.name);
    ASSERT_TRUE(info) << row.what;
    RememberedNames<int> names;
    names.remember(row.name, *info, 7);
    row.change(site.path());
    auto found = names.find(*dir, row.name);
    // Windows has no look cheap enough, so nothing is remembered there.
    ASSERT_EQ(found.has_value(), row.stillFound && ConfinedDir::confirms()) << row.what;
    if (!found) continue;
    EXPECT_EQ(found->kept, 7);
    EXPECT_EQ(found->info.size, fs::file_size(site.path() / row.name)) << row.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedDirTest,
                         ::testing::Values(ConfinedDir::Resolver::kKernel, ConfinedDir::Resolver::kUserSpace),
                         [](const auto& info) {
                           return info.param == ConfinedDir::Resolver::kKernel ? "Kernel" : "UserSpace";
                         });

// Every check of a path walks these pieces. An empty one is a piece too: that is how a
// project's checks see "a//b", "a/" and "" and refuse them.
TEST(PathSegments, SplitAtEverySlashKeepingEmptyPieces) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> segments;
  } cases[] = {
      {"", {""}}, {"a", {"a"}}, {"a//b/", {"a", "", "b", ""}}, {"/", {"", ""}}, {"/.hidden/x", {"", ".hidden", "x"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    for (std::string_view segment : pathSegments(c.path)) got.push_back(segment);
    EXPECT_EQ(got, c.segments) << c.path;
  }
}

}  // namespace
}  // namespace tamso
