#include "platform/settings_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;

using test::readFile;

int temporaries(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    count += name.ends_with(".tmp");
  }
  return count;
}

TEST(SavePreferences, CreatesOwnerOnlyFoldersAndReplacesTheFile) {
  test::TempDir dir;
  fs::path path = dir.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(savePreferences(path, R"({"language":"ja"})"));
  ASSERT_TRUE(savePreferences(path, R"({"language":"fr"})"));
  EXPECT_EQ(readFile(path), R"({"language":"fr"})");
  for (const fs::path& folder : {dir.path() / "a", dir.path() / "a" / "b"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(temporaries(path.parent_path()), 0);
}

TEST(SavePreferences, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  test::TempDir dir;
  EXPECT_EQ(savePreferences("", "x").error().detail, "settings path unavailable");

  // The destination is a folder: the rename fails after the temporary was written.
  fs::path folderInTheWay = dir.makeDir("settings.json");
  EXPECT_FALSE(savePreferences(folderInTheWay, "new"));
  EXPECT_EQ(temporaries(dir.path()), 0);

  // A file where a folder must be made.
  dir.write("blocker", "old");
  EXPECT_FALSE(savePreferences(dir.path() / "blocker" / "settings.json", "new"));
  EXPECT_EQ(readFile(dir.path() / "blocker"), "old");

  // A folder without write permission (root would not be refused, so only check when it is).
  fs::path locked = dir.makeDir("locked");
  dir.write("locked/settings.json", "old");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(locked.c_str(), W_OK) != 0) {
    EXPECT_FALSE(savePreferences(locked / "settings.json", "new"));
    EXPECT_EQ(readFile(locked / "settings.json"), "old");
    EXPECT_EQ(temporaries(locked), 0);
  }
}

TEST(SavePreferences, WriteErrorsAreReportedAndCleanedUp) {
  // A file size limit makes the write fail (EFBIG) without needing a full disk.
  test::TempDir dir;
  fs::path path = dir.path() / "settings.json";
  ASSERT_TRUE(savePreferences(path, "old"));
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = savePreferences(path, std::string(100, 'x'));
    ::_exit(result ? 1 : result.error().detail.starts_with("settings write") ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(temporaries(dir.path()), 0);
}

// A saver killed at any moment leaves the old or the new complete file, never a mixture.
TEST(SavePreferences, SurvivesBeingKilledAtAnyMoment) {
  test::TempDir dir;
  fs::path path = dir.path() / "projects" / "settings.json";
  const std::string first = "{\"v\":\"" + std::string(200'000, 'a') + "\"}";
  const std::string second = "{\"v\":\"" + std::string(150'000, 'b') + "\"}";
  ASSERT_TRUE(savePreferences(path, first));
  std::mt19937 random(12345);
  int leftovers = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)savePreferences(path, i % 2 ? first : second);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::string content = readFile(path);
    ASSERT_TRUE(content == first || content == second) << "round " << round << ", " << content.size() << " bytes";
    leftovers += temporaries(path.parent_path());
  }
  // Kills land almost always while the file is still nameless; the rare one between naming and
  // renaming leaves a temporary that the next save removes, as it does one that an earlier
  // version named after the language settings.
  dir.write("projects/language-42.tmp", "{\"v\":");
  ASSERT_TRUE(savePreferences(path, first));
  EXPECT_EQ(temporaries(path.parent_path()), 0);
  RecordProperty("leftoversAfterKill", leftovers);
}

}  // namespace
}  // namespace tamso
