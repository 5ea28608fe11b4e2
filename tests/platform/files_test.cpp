/*
 * Drives the file functions against a real temporary folder: entry facts, reads at an offset,
 * listings, private folders and files, and an append log. The steps run as one sequence and share
 * that folder, so their order matters: the listing expects exactly two entries, the renamed page
 * and "sub", and the private folder is therefore made only afterwards.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/path_text.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

// Names as the program holds them (UTF-8) reach the right file and come back unchanged: on
// Windows, a path's narrow constructor would read them in the ANSI code page instead.
TEST(Files, ReadListAndWriteUnderNamesOfAnyScript) {
  test::TempDir dir;
  const std::string name = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.html";  // "café 日本.html"
  // Written under a plain ASCII name first, so that the UTF-8 name reaches the disk through
  // textPath alone.
  fs::path page = dir.write(std::string_view("page.tmp"), "0123456789");
  fs::rename(page, dir.path() / textPath(name));
  dir.makeDir("sub");

  auto info = entryInfo(dir.path() / textPath(name));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->file());
  EXPECT_EQ(info->size, 10u);
  EXPECT_GT(info->modified, 0);
  EXPECT_TRUE(entryInfo(dir.path() / "sub")->folder());
  EXPECT_FALSE(entryInfo(dir.path() / "missing"));

  auto file = openForReading(dir.path() / textPath(name));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(entryInfo(*file)->inode, info->inode);
  std::array<char, 8> head{};
  // From offset 6, a ten-byte file has four bytes left, fewer than the eight the buffer could
  // take.
  EXPECT_EQ(readAt(*file, head, 6).value(), 4u) << "stops at the end";
  EXPECT_EQ(std::string_view(head.data(), 4), "6789");

  auto entries = sortedEntries(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, name);
  EXPECT_EQ((*entries)[0].kind, EntryKind::kFile);
  EXPECT_EQ((*entries)[1].name, "sub");
  EXPECT_EQ((*entries)[1].kind, EntryKind::kFolder);
  auto sub = DirectoryListing::open(dir.path())->openChild("sub", Links::kDoNotFollow);
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->next()) << "an empty folder lists nothing";
  EXPECT_EQ(pathText(dir.path() / textPath(name)).substr(pathText(dir.path()).size() + 1), name);

  fs::path made = dir.path() / textPath("d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(makePrivateFolder(made).value(), true);
  // A folder that is already there is a success with the value false, not an error.
  EXPECT_EQ(makePrivateFolder(made).value(), false);
  ASSERT_TRUE(writePrivateFile(made / "private.conf", "secret"));
  // "new" is shorter than "secret", so a write that failed to cut the old text would leave
  // "newret".
  ASSERT_TRUE(writePrivateFile(made / "private.conf", "new"));
  EXPECT_EQ(test::readFile(made / "private.conf"), "new");
  auto log = createLog(made / "run.log");
  ASSERT_TRUE(log);
  appendToLog(made / "run.log", "one\n");
  appendToLog(made / "run.log", "two\n");
  EXPECT_EQ(test::readFile(made / "run.log"), "one\ntwo\n");
}

}  // namespace
}  // namespace tamso
