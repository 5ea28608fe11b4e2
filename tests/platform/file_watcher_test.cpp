/*
 * Makes real changes in temporary folders and checks what FileWatcher reports about them, and
 * when. Reports takes the watcher's calls and queues them, and the test thread picks them up one
 * at a time with next(). Silence is tested as well, by waiting 300 ms for a report that must not
 * come. The tests depend on time: a burst is reported after kQuiet without changes, or while it
 * still runs once it has lasted too long.
 */
#include "platform/file_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wine.hpp"

namespace tamso {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the watcher reports, for the test thread to wait on.
class Reports {
 public:
  // The listener keeps a pointer to this object, so Reports must outlive the watcher; the tests
  // declare it first for that reason. It runs while the test thread waits in next(), hence the
  // mutex.
  FileWatcher::Listener listener() {
    return [this](const FileChanges& changes) {
      std::lock_guard lock(mu_);
      reports_.push_back(changes);
      arrived_.notify_all();
    };
  }
  // The next report, or nothing within `limit`.
  std::optional<FileChanges> next(std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock lock(mu_);
    // Reports stay in the vector and taken_ counts those handed out, so one that arrived before
    // the call is not lost: with two stored and one taken, the second is returned at once. The
    // condition also guards against wakeups without a report.
    if (!arrived_.wait_for(lock, limit, [&] { return taken_ < reports_.size(); })) return std::nullopt;
    return reports_[taken_++];
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<FileChanges> reports_;
  size_t taken_ = 0;
};

// The watches a site of two folders takes: inotify needs one per folder, where one Windows watch
// covers a folder's whole tree, the folders made later included.
#ifdef _WIN32
constexpr size_t kSiteWatches = 1;
#else
constexpr size_t kSiteWatches = 2;
#endif

bool skipDependencies(std::string_view name) { return name == "node_modules" || name.starts_with('.'); }

// Turns a missing report into an empty list, so a timeout fails the comparison instead of reading
// an empty optional.
std::vector<fs::path> pathsOf(const std::optional<FileChanges>& changes) {
  return changes ? changes->paths : std::vector<fs::path>{};
}

TEST(FileWatcher, ASaveIsOneReportAndSkippedFoldersStaySilent) {
  if (test::underWine()) GTEST_SKIP() << "Wine's watch of a tree misses the folders that existed before it";
  test::TempDir site;
  site.write("css/site.css", "a{}");
  site.write("node_modules/lib/index.js", "x");
  site.write(".git/HEAD", "ref");
  Reports reports;
  auto watcher = FileWatcher::create({site.path()}, skipDependencies, reports.listener());
  ASSERT_TRUE(watcher) << watcher.error().text();
  EXPECT_EQ((*watcher)->watchedFolders(), kSiteWatches) << "the top and css, not the skipped ones";
  EXPECT_TRUE((*watcher)->complete());

  // An editor's save: a new file, written, then renamed over the old one.
  site.write("css/.site.css.swp", "a{color:red}");
  // Taken after the write but before the rename, the last change of the save, so the measured time
  // can't come out shorter than the quiet period that follows it.
  auto saved = std::chrono::steady_clock::now();
  fs::rename(site.path() / "css/.site.css.swp", site.path() / "css/site.css");
  auto report = reports.next();
  auto took = std::chrono::steady_clock::now() - saved;
  ASSERT_TRUE(report);
  // Searches the list instead of comparing it whole, as the temporary name may be reported too.
  EXPECT_NE(std::ranges::find(report->paths, site.path() / "css/site.css"), report->paths.end());
  EXPECT_GE(took, FileWatcher::kQuiet) << "a burst is reported once it is quiet";
  EXPECT_LT(took, 500ms);
  EXPECT_FALSE(reports.next(300ms)) << "one save, one report";

  site.write("node_modules/lib/index.js", "y");
  site.write(".git/HEAD", "other");
  EXPECT_FALSE(reports.next(300ms));
}

TEST(FileWatcher, ABuildIsFoldedAndNewFoldersAreWatched) {
  test::TempDir site;
  Reports reports;
  auto watcher = FileWatcher::create({site.path()}, skipDependencies, reports.listener());
  ASSERT_TRUE(watcher);
  // The first write also creates dist, which inotify does not cover through the watch on its
  // parent; the watcher has to add one while files are still arriving.
  for (int i = 0; i < 40; ++i) site.write("dist/chunk-" + std::to_string(i) + ".js", "x");
  auto build = reports.next();
  ASSERT_TRUE(build);
  EXPECT_FALSE(reports.next(300ms)) << "forty files written at once are one report";
  EXPECT_EQ((*watcher)->watchedFolders(), kSiteWatches) << "dist, made after the start, is watched";
  site.write("dist/chunk-0.js", "changed");
  EXPECT_EQ(pathsOf(reports.next()), std::vector<fs::path>{site.path() / "dist/chunk-0.js"});
}

TEST(FileWatcher, ABurstThatNeverGoesQuietIsReportedWhileItLasts) {
  test::TempDir site;
  Reports reports;
  auto watcher = FileWatcher::create({site.path()}, skipDependencies, reports.listener());
  ASSERT_TRUE(watcher);
  // A log or a dev server writing on and on: a change every 20 ms for well over the longest burst.
  std::atomic<bool> writing = true;
  // The pauses of 20 ms are meant to be too short to count as quiet, so the limit on a burst's
  // length has to bring the report.
  std::thread writer([&] {
    for (auto end = std::chrono::steady_clock::now() + 3 * FileWatcher::kLongestBurst;
         std::chrono::steady_clock::now() < end;) {
      site.write("out.txt", "x");
      std::this_thread::sleep_for(20ms);
    }
    writing = false;
  });
  auto first = reports.next(3 * FileWatcher::kLongestBurst);
  // Read before the join, after which it would be false in any case.
  bool duringTheBurst = writing.load();
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(first);
  EXPECT_TRUE(duringTheBurst) << "reported after the longest burst, not only once the writes stop";
  EXPECT_EQ(first->paths, std::vector<fs::path>{site.path() / "out.txt"});
}

TEST(FileWatcher, ASingleFileIsWatchedThroughItsFolder) {
  test::TempDir shared;
  shared.write("data.php", "<?php");
  shared.write("other.txt", "x");
  Reports reports;
  auto watcher = FileWatcher::create({shared.path() / "data.php"}, skipDependencies, reports.listener());
  ASSERT_TRUE(watcher);
  shared.write("other.txt", "y");
  EXPECT_FALSE(reports.next(300ms)) << "only the file itself";
  shared.write("data.php.new", "<?php echo 1;");
  fs::rename(shared.path() / "data.php.new", shared.path() / "data.php");
  EXPECT_EQ(pathsOf(reports.next()), std::vector<fs::path>{shared.path() / "data.php"});
  // The rename put a different file under this name. A watch on the old file itself would miss
  // this write; one on the folder goes by name.
  shared.write("data.php", "<?php echo 2;");
  EXPECT_EQ(pathsOf(reports.next()), std::vector<fs::path>{shared.path() / "data.php"})
      << "still watched after a rename";
}

TEST(FileWatcher, StopsWithoutAnotherReport) {
  test::TempDir site;
  // Declared outside the block because the listener refers to it until the watcher is destroyed.
  std::atomic<int> calls = 0;
  {
    auto watcher = FileWatcher::create({site.path()}, skipDependencies, [&](const FileChanges&) { ++calls; });
    ASSERT_TRUE(watcher);
    site.write("index.html", "x");
  }
  // Gives a late report time to arrive before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 0) << "a burst cut short by the end is not reported afterwards";
}

}  // namespace
}  // namespace tamso
